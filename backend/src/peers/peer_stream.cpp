#include "peers/peer_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/fd_write.hpp"
#include "core/hex.hpp"
#include "core/panic_hook.hpp"
#include "core/private_files.hpp"
#include "core/random_token.hpp"
#include "core/utf8.hpp"
#include "net/http_client.hpp"
#include "peers/peer_client.hpp"
#include "peers/peer_sync.hpp"
#include "platform/folders.hpp"

namespace mavelin::peers {

namespace {

std::string os_error(int e = errno) { return std::strerror(e); }

std::mutex g_folder_mutex;
std::optional<std::filesystem::path> g_folder;

}  // namespace

std::optional<std::pair<std::string, std::string>> parse_peer_uri(std::string_view address) {
    if (address.size() < 7 || !address.starts_with("peer://")) return std::nullopt;
    auto rest = address.substr(7);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto id = rest.substr(0, slash);
    auto path = percent_decode(rest.substr(slash + 1));
    if (id.empty() || path.empty() || !is_valid_utf8(path)) return std::nullopt;
    return std::pair{std::string(id), std::move(path)};
}

std::string peer_library_url(const PeerTarget& target, std::string_view route, std::string_view path) {
    return peer_base_url(target.host, target.https_port) + "/api/v2/library/" + std::string(route) +
           "?path=" + percent_encode(path);
}

Result<RangeAnswer> fetch_peer_range(const net::HttpClient& client, std::string_view token, const std::string& url,
                                     std::uint64_t start, std::uint64_t end, const RangeProgress& progress) {
    net::Request r;
    r.url = url;
    r.headers.push_back({"authorization", "Bearer " + std::string(token)});
    r.headers.push_back({"range", "bytes=" + std::to_string(start) + "-" + std::to_string(end)});
    const std::uint64_t asked = end - start + 1;
    // An error answer is read for its message; a body longer than the range is refused
    // rather than kept.
    constexpr std::uint64_t kErrorBodyMax = 64 * 1024;
    long status = 0;
    bool too_long = false;
    std::string body;
    // The head of an answer that is the range asked for; only its bytes are told on.
    std::optional<RangeAnswer> told;
    net::Response response;
    try {
        response = client.send(
            r,
            [&](const net::Response& head) {
                status = head.status;
                // At most one batch (2 MiB): taken at once rather than grown piece by piece.
                if (status == 206) body.reserve(static_cast<std::size_t>(asked));
                if (status == 206 && progress) {
                    if (auto v = head.header("content-range")) {
                        const auto total = content_range_total(*v);
                        if (total && *total <= kMaxPeerFileSize && net::content_range_first(*v) == start)
                            told = RangeAnswer{{}, *total, head.plain_header("etag")};
                    }
                }
                return !(head.success() && head.status != 206);
            },
            [&](std::string_view piece) {
                const auto cap = status == 206 ? asked : kErrorBodyMax;
                if (body.size() + piece.size() > cap) {
                    too_long = true;
                    return false;
                }
                body.append(piece);
                return !told || progress(*told, body);
            });
    } catch (const net::HttpError&) {
        if (status >= 200 && status < 300 && status != 206) return fail(std::string(kNoRangesText));
        if (too_long && status == 206) return fail(std::string(kIncompleteText));
        if (status != 0 && (status < 200 || status > 299)) {
            response.status = status;
            response.body = body;
            return fail(peer_error_from_response(response));
        }
        return fail(unsent_request_error(url));
    }
    response.body = std::move(body);
    if (response.status == 416) {
        // A range that starts at or past the end is refused with the file's length as it is
        // now ("bytes */n"): none at all, or less than the stream began with.
        const auto v = response.header("content-range");
        const auto now = v ? content_range_total(*v) : std::nullopt;
        if (now && start >= *now) return fail(std::string(*now == 0 ? kEmptyFileText : kChangedOnDeviceText));
    }
    if (!response.success()) return fail(peer_error_from_response(response));
    std::optional<std::uint64_t> total, first;
    if (auto v = response.header("content-range")) {
        total = content_range_total(*v);
        first = net::content_range_first(*v);
    }
    if (response.status != 206) return fail(std::string(kNoRangesText));
    if (!total || *total > kMaxPeerFileSize) return fail(std::string(kIncompleteText));
    // Bytes of another place in the file, of the right length, would be written here as if
    // they were these: the track would play with a stretch of noise. A 206 whose range is
    // missing or unreadable ("bytes */n" is a refusal's form) places its bytes nowhere.
    if (!first || *first != start) return fail(std::string(kIncompleteText));
    const auto got = static_cast<std::uint64_t>(response.body.size());
    const bool whole = got == asked || start + got == *total;
    // Bytes past the announced end would land outside the part file.
    if (!whole || start + got > *total) return fail(std::string(kIncompleteText));
    return RangeAnswer{std::move(response.body), *total, response.plain_header("etag")};
}

PeerStreamState::PeerStreamState(std::filesystem::path p, std::uint64_t t)
    : path(std::move(p)), total(t), present(static_cast<std::size_t>((t + kChunkSize - 1) / kChunkSize), false) {}

PeerStreamState::~PeerStreamState() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

namespace {

bool write_all(int fd, std::string_view bytes, std::uint64_t offset, std::string& error) {
    if (const int err = write_all_at(fd, bytes, offset); err != 0) {
        error = os_error(err);
        return false;
    }
    return true;
}

}  // namespace

void run_peer_download(std::shared_ptr<PeerStreamState> st, int write_fd, RangeFetcher fetch,
                       std::function<void(std::chrono::milliseconds)> pause) {
    if (!pause) pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    const auto chunks = st->chunk_count();
    std::uint64_t next = 1;
    for (;;) {
        std::uint64_t first = 0, n = 0;
        {
            std::lock_guard lock(st->mutex);
            if (st->closed) break;
            if (st->wanted && *st->wanted < chunks && !st->present[*st->wanted]) {
                first = *st->wanted;
                n = 1;
            } else {
                auto missing_from = [&](std::uint64_t from, std::uint64_t to) -> std::optional<std::uint64_t> {
                    for (auto i = from; i < to; ++i)
                        if (!st->present[i]) return i;
                    return std::nullopt;
                };
                auto found = missing_from(std::min(next, chunks), chunks);
                if (!found) found = missing_from(0, std::min(next, chunks));
                if (!found) break;
                first = *found;
                while (n < kBatchChunks && first + n < chunks && !st->present[first + n]) ++n;
            }
        }
        next = first + n;
        const auto start = first * kChunkSize;
        const auto end = std::min(next * kChunkSize, st->total) - 1;
        std::string last_error, write_error;
        bool done = false;
        // The bytes of the range already written, whole chunks only, and marked present as
        // they came: a batch over a slow link takes long, and one that breaks off (its
        // time-out, a dropped connection) would otherwise take every chunk it brought with it.
        std::uint64_t kept = 0;
        // Another length or another version: the range fits the file as it is now, not the one
        // whose chunks are here. A device that names no version is taken at its length.
        const auto same_file = [&](const RangeAnswer& a) {
            return a.total == st->total && (!st->version || !a.version || *a.version == *st->version);
        };
        // Set when the batch broke off for a chunk a reader waits for outside it.
        bool broke_off = false;
        const RangeProgress keep = [&](const RangeAnswer& head, std::string_view received) {
            if (!same_file(head)) return true;  // the answer as a whole is refused below
            const auto whole = start + received.size() == st->total ? received.size()
                                                                     : received.size() / kChunkSize * kChunkSize;
            if (whole > kept && !write_all(write_fd, received.substr(kept, whole - kept), start + kept, write_error))
                return false;
            std::lock_guard lock(st->mutex);
            if (whole > kept) {
                kept = whole;
                const auto upto = first + (kept + kChunkSize - 1) / kChunkSize;
                for (auto i = first; i < upto; ++i) st->present[i] = true;
                if (st->wanted && *st->wanted >= first && *st->wanted < upto) st->wanted.reset();
                st->changed.notify_all();
            }
            // A seek: the reader waits for a chunk this batch does not bring, and over a slow
            // link the batch's end could lie beyond what the reader waits. It goes first.
            if (st->wanted && *st->wanted < chunks && !st->present[*st->wanted] &&
                (*st->wanted < first || *st->wanted >= first + n)) {
                broke_off = true;
                return false;
            }
            return true;
        };
        for (int attempt = 1; attempt <= 3; ++attempt) {
            auto got = fetch(start, end, keep);
            if (got && !same_file(got.value())) {
                last_error = std::string(kChangedOnDeviceText);
            } else if (got) {
                const std::string_view body = got.value().body;
                if (write_all(write_fd, body.substr(std::min<std::uint64_t>(kept, body.size())), start + kept,
                              last_error)) {
                    done = true;
                    break;
                }
            } else {
                last_error = write_error.empty() ? got.error() : write_error;
            }
            // Some chunks came, or a reader wants another one: the next batch starts after
            // them, with its attempts afresh.
            if (kept > 0 || broke_off) break;
            bool closed;
            {
                std::lock_guard lock(st->mutex);
                closed = st->closed;
            }
            if (closed) break;
            pause(std::chrono::milliseconds(300 * attempt));
        }
        if (!done && (kept > 0 || broke_off)) {
            next = first + (kept + kChunkSize - 1) / kChunkSize;
            continue;
        }
        std::lock_guard lock(st->mutex);
        if (!done) {
            st->error = "Übertragung abgebrochen: " + last_error;
            st->changed.notify_all();
            break;
        }
        for (auto i = first; i < next; ++i) st->present[i] = true;
        if (st->wanted && *st->wanted >= first && *st->wanted < next) st->wanted.reset();
        st->changed.notify_all();
    }
    ::close(write_fd);
}

PeerStream::PeerStream(std::shared_ptr<PeerStreamState> state, int read_fd, std::chrono::milliseconds wait_limit)
    : state_(std::move(state)), fd_(read_fd), wait_limit_(wait_limit) {}

PeerStream::~PeerStream() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->changed.notify_all();
    }
    ::close(fd_);
}

std::size_t PeerStream::read(std::span<std::uint8_t> out) {
    if (out.empty() || position_ >= state_->total) return 0;
    const auto deadline = std::chrono::steady_clock::now() + wait_limit_;
    const auto chunk = position_ / kChunkSize;
    {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            if (state_->present[chunk]) break;
            if (state_->error) throw Error(*state_->error);
            if (state_->wanted != chunk) {
                state_->wanted = chunk;
                state_->changed.notify_all();
            }
            if (std::chrono::steady_clock::now() >= deadline) throw Error("Gerät antwortet nicht");
            state_->changed.wait_until(lock, deadline);
        }
    }
    const auto chunk_end = std::min((chunk + 1) * kChunkSize, state_->total);
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), chunk_end - position_));
    std::size_t done = 0;
    while (done < n) {
        const auto r = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(position_ + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            throw Error(os_error());
        }
        if (r == 0) throw Error("part file ended early");
        done += static_cast<std::size_t>(r);
    }
    position_ += n;
    return n;
}

std::uint64_t PeerStream::seek(From from, std::int64_t offset) {
    const auto base = from == From::Start ? 0 : from == From::End ? state_->total : position_;
    if (offset < 0 && static_cast<std::uint64_t>(-(offset + 1)) + 1 > base) throw Error("seek before start");
    position_ = offset < 0 ? base - (static_cast<std::uint64_t>(-(offset + 1)) + 1)
                           : base + static_cast<std::uint64_t>(offset);
    return position_;
}

void clean_peer_stream_cache(const std::filesystem::path& base) noexcept {
    try {
        const auto folder = base / "peer-stream";
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec)) {
            std::error_code ignored;
            if (!it->is_directory(ignored)) std::filesystem::remove(it->path(), ignored);
        }
        create_private_folders(folder, ec);
        std::lock_guard lock(g_folder_mutex);
        if (!g_folder) g_folder = folder;
    } catch (...) {
    }
}

Result<std::filesystem::path> peer_stream_folder() {
    {
        std::lock_guard lock(g_folder_mutex);
        if (g_folder) {
            std::error_code ec;
            if (!create_private_folders(*g_folder, ec)) return fail(ec.message());
            return *g_folder;
        }
    }
    // No cache folder: a place of this user's alone (another user could read or swap the
    // part files otherwise, and a fixed name in the shared temporary folder would be
    // whoever's made it first).
    auto own = platform::private_temp_folder(platform::TempFiles::large);
    if (!own) return fail(own.error());
    const auto folder = own.value() / "peer-stream";
    std::error_code ec;
    if (!create_private_folders(folder, ec)) return fail(folder.string() + ": " + ec.message());
    return folder;
}

Result<std::unique_ptr<PeerStream>> open_peer_track_at(const PeerTarget& target, std::string_view device_path) {
    auto folder = peer_stream_folder();
    if (!folder) return fail(folder.error());
    std::shared_ptr<PeerHttpClient> client;
    try {
        client = std::make_shared<PeerHttpClient>(build_peer_http_client(target.fingerprint, std::chrono::seconds(30)));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    const auto url = peer_library_url(target, "file", device_path);
    auto first = fetch_peer_range(client->client, target.token, url, 0, kChunkSize - 1);
    if (!first) return fail(first.error());
    if (first.value().total == 0) return fail(std::string(kEmptyFileText));

    const auto path = folder.value() / (random_uuid() + ".part");
    const int wfd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (wfd < 0) return fail(os_error());
    auto state = std::make_shared<PeerStreamState>(path, first.value().total);
    state->version = first.value().version;
    std::string error;
    if (::ftruncate(wfd, static_cast<off_t>(state->total)) != 0) error = os_error();
    if (error.empty()) write_all(wfd, first.value().body, 0, error);
    const int rfd = error.empty() ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (error.empty() && rfd < 0) error = os_error();
    if (!error.empty()) {
        ::close(wfd);
        return fail(error);
    }
    state->present[0] = true;
    auto stream = std::make_unique<PeerStream>(state, rfd, std::chrono::seconds(30));
    RangeFetcher fetch = [client, token = target.token, url](std::uint64_t s, std::uint64_t e,
                                                             const RangeProgress& progress) {
        return fetch_peer_range(client->client, token, url, s, e, progress);
    };
    try {
        std::thread([state, wfd, fetch = std::move(fetch)]() mutable {
            set_thread_name("peer-stream");
            run_peer_download(std::move(state), wfd, std::move(fetch));
        }).detach();
    } catch (const std::system_error& e) {
        ::close(wfd);
        return fail(e.what());
    }
    return stream;
}

Result<PeerAddress> resolve_peer_address(std::string_view address) {
    auto parsed = parse_peer_uri(address);
    if (!parsed) return fail(std::string(kBadPeerPathText));
    auto* ctx = peer_sync_context();
    if (!ctx || !ctx->settings) return fail(std::string(kPeersNotReadyText));
    return PeerAddress{std::move(parsed->first), std::move(parsed->second), ctx->settings};
}

Result<std::unique_ptr<PeerStream>> open_peer_track_of(const settings::SettingsDatabase& settings,
                                                      std::string_view device_id, std::string_view device_path) {
    // Made as every call to a paired device is: a device that left the address it was last
    // reached at is looked for again and the track opened where it answers, instead of the
    // first play failing.
    std::unique_ptr<PeerStream> stream;
    auto called = call_paired_device(settings, device_id, [&](const PeerTarget& target) -> Result<std::string> {
        auto opened = open_peer_track_at(target, device_path);
        if (!opened) return fail(opened.error());
        stream = std::move(opened).value();
        return std::string();
    });
    if (!called) return fail(called.error());
    return stream;
}

Result<std::unique_ptr<PeerStream>> open_peer_track(std::string_view address) {
    auto peer = resolve_peer_address(address);
    if (!peer) return fail(peer.error());
    return open_peer_track_of(*peer.value().settings, peer.value().device_id, peer.value().device_path);
}

}  // namespace mavelin::peers
