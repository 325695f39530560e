#include "audio/http_range_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/private_files.hpp"
#include "platform/folders.hpp"

namespace mavelin::audio {

namespace {

// Large enough that a decoder reading front to back asks a few times a minute even for
// lossless audio, small enough that a seek does not wait long for its piece.
constexpr std::uint64_t kPiece = 1024 * 1024;
// What an error document may bring, kept in memory.
constexpr std::size_t kMaxPieceBody = 512u * 1024 * 1024;
// Of an error document, what its refusal hands on: the few hundred bytes of a server's
// error answer, not a page of whatever size.
constexpr std::size_t kMaxDocument = 64u * 1024;
// The whole file of a server that ignores ranges, kept on disk: far beyond any track (three
// hours of 24-bit/192 kHz surround), and short of filling a disk for an answer without end.
constexpr std::uint64_t kMaxWholeFile = 32ull * 1024 * 1024 * 1024;
// A piece, or the whole file of a server that ignores ranges (a transcoded stream comes
// so), takes as long as the link needs: only a server that sends nothing for this long
// has gone. A total time-out cut long tracks off over a slow link.
constexpr std::chrono::seconds kStall{15};
// The wait before a piece refused for the moment is asked again: a second unless the refusal
// names its own, and never more than this, well within kStall.
constexpr std::chrono::seconds kRefusalPause{1};
constexpr std::chrono::seconds kRefusalPauseMost{5};

// Media servers answer a stream they cannot send with an error document and status 200;
// decoding that as audio would only say "invalid data".
bool is_document(const net::Response& response) {
    const std::string type = ascii_lower(response.plain_header("Content-Type").value_or(""));
    return type.starts_with("application/json") || type.starts_with("text/xml") || type.starts_with("application/xml") ||
           type.starts_with("text/html");
}

// Both answers name the header and differ in it.
bool differs(const std::optional<std::string>& first, const std::optional<std::string>& now) {
    return first && now && *first != *now;
}

// An unnamed file that is gone with its descriptor; in the cache folder when there is one,
// as the temporary folder may be held in memory.
int open_unnamed_file() {
    std::vector<std::filesystem::path> places;
    if (auto cache = platform::app_cache_dir()) places.push_back(*cache / "streams");
    places.push_back(platform::temp_dir());
    int last_error = 0;
    for (const auto& dir : places) {
        std::error_code ec;
        create_private_folders(dir, ec);
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            // A file system without unnamed files: a named one, unlinked at once.
            std::string name = (dir / "mavelin-stream-XXXXXX").string();
            fd = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd >= 0) ::unlink(name.c_str());
        }
        if (fd >= 0) return fd;
        last_error = errno;
    }
    throw Error(std::string("cannot keep the file the server sent whole: ") + std::strerror(last_error));
}

}  // namespace

struct HttpRangeReader::WholeFile {
    WholeFile() : fd(open_unnamed_file()) {}
    ~WholeFile() { ::close(fd); }
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;

    // False (with `error` set) when the file cannot take the bytes: the disk is full.
    bool append(std::string_view bytes) noexcept {
        if (size + bytes.size() > kMaxWholeFile) {
            error = EFBIG;
            return false;
        }
        while (!bytes.empty()) {
            const auto n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(size));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? errno : ENOSPC;
                return false;
            }
            size += static_cast<std::uint64_t>(n);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    std::size_t read(std::uint64_t at, std::span<std::uint8_t> out) const {
        for (;;) {
            const auto n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(at));
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw Error(std::string("cannot read the file the server sent whole: ") + std::strerror(errno));
        }
    }

    int fd;
    std::uint64_t size = 0;
    int error = 0;
};

bool is_http_address(std::string_view address) noexcept {
    const std::string scheme = ascii_lower(address.substr(0, 8));
    return scheme.starts_with("http://") || scheme == "https://";
}

HttpRangeReader::HttpRangeReader(std::string url)
    : client_(net::builder().reuse_connections().build()), url_(std::move(url)) {
    fetch(0);
}

void HttpRangeReader::fetch(std::uint64_t offset, bool again) {
    net::Request request;
    request.url = url_;
    request.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + kPiece - 1)});
    // A range counts in the bytes as sent: of a compressed answer, they are no offsets of
    // the file, and its pieces do not decompress alone.
    request.headers.push_back({"Accept-Encoding", "identity"});
    request.timeout = net::kNoTotalTimeout;
    request.stall_timeout = kStall;
    // The whole file (a server that ignored the range) goes to a file as it comes; a piece,
    // or whatever else is answered, is kept here.
    std::shared_ptr<WholeFile> whole;
    std::string body;
    bool too_large = false;
    std::string no_file;
    // A server may answer the range with the rest of the file (a 206 from the offset to
    // its end): the piece asked for is kept and the connection dropped after it, or each
    // seek in a long file would read all that follows it.
    std::optional<net::Response> partial_head;
    bool piece_complete = false;
    const net::HeadSink head = [&](const net::Response& h) {
        if (h.status == 206) partial_head = h;
        if (h.status != 200 || is_document(h)) return true;
        try {
            whole = std::make_shared<WholeFile>();
        } catch (const std::exception& e) {
            no_file = e.what();
            return false;
        }
        return true;
    };
    const net::BodySink sink = [&](std::string_view chunk) {
        if (whole) return whole->append(chunk);
        if (partial_head) {
            // Only a body longer than the piece is cut: one of its length leaves the
            // connection for the next piece.
            body.append(chunk.substr(0, std::min<std::size_t>(chunk.size(), kPiece + 1 - body.size())));
            if (body.size() <= kPiece) return true;
            body.resize(kPiece);
            piece_complete = true;
            return false;
        }
        if (body.size() + chunk.size() > kMaxPieceBody) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    net::Response response;
    try {
        response = client_.send(request, head, sink);
    } catch (const net::HttpError&) {
        if (!piece_complete) {
            if (!no_file.empty()) throw Error(no_file);
            if (whole && whole->error)
                throw Error(std::string("cannot keep the file the server sent whole: ") + std::strerror(whole->error));
            if (too_large) throw Error("answer larger than " + std::to_string(kMaxPieceBody) + " bytes");
            throw;
        }
        response = std::move(*partial_head);
    }
    response.body = std::move(body);
    // A server or its proxy asking to be spared for a moment (its rate limit, a busy
    // transcoder): the piece is asked once more after the wait it names, within the reads'
    // own patience, so that the track plays on rather than ending mid-way.
    if (net::refused_for_now(response.status) && !again) {
        std::this_thread::sleep_for(net::retry_pause(response, kRefusalPause, kRefusalPauseMost));
        return fetch(offset, true);
    }
    // Past the end: of a known length, or, for a server that names none ("/*"), anywhere
    // after a first piece came (nothing is there to send).
    if (response.status == 416 && (size_ ? offset >= *size_ : fetched_)) {
        piece_.clear();
        piece_start_ = offset;
        return;
    }
    if (response.success() && is_document(response))
        throw RefusedRead("the server sent no audio but a document", response.status,
                          response.body.substr(0, kMaxDocument));
    if (response.success()) {
        // Pieces of a file replaced or re-tagged since the first one joined to those would
        // decode as noise or not at all.
        auto etag = response.plain_header("ETag"), last_modified = response.plain_header("Last-Modified");
        if (fetched_) {
            const auto range = response.plain_header("Content-Range");
            const auto total = response.status == 200 ? std::optional<std::uint64_t>(whole ? whole->size : response.body.size())
                                                      : (range ? net::content_range_total(*range) : std::nullopt);
            // The entity tag decides where both answers carry one: the date of a file stamped
            // ahead of the server's clock is given as each answer's own time, and moves.
            const bool by_tag = etag_ && etag;
            if (differs(etag_, etag) || (!by_tag && differs(last_modified_, last_modified)) ||
                (size_ && total && *total != *size_))
                throw Error("the file changed on the server");
        } else {
            fetched_ = true;
            etag_ = std::move(etag);
            last_modified_ = std::move(last_modified);
        }
    }
    if (response.status == 200) {
        if (!whole) whole = std::make_shared<WholeFile>();
        piece_.clear();
        piece_start_ = 0;
        size_ = whole->size;
        whole_ = std::move(whole);
        return;
    }
    if (response.status != 206)
        throw RefusedRead("HTTP " + net::status_description(response.status), response.status,
                          response.body.substr(0, kMaxDocument));
    const auto range = response.plain_header("Content-Range");
    const auto first = range ? net::content_range_first(*range) : std::nullopt;
    if (!first || *first != offset) throw Error("the server sent another part of the file than asked for");
    if (auto total = net::content_range_total(*range)) size_ = *total;
    piece_ = std::move(response.body);
    piece_start_ = offset;
}

std::size_t HttpRangeReader::read(std::span<std::uint8_t> out) {
    if (out.empty() || (size_ && pos_ >= *size_)) return 0;
    if (whole_) {
        const auto n = whole_->read(pos_, out);
        pos_ += n;
        return n;
    }
    const bool in_hand = pos_ >= piece_start_ && pos_ < piece_start_ + piece_.size();
    if (!in_hand) {
        fetch(pos_);
        if (piece_.empty()) return 0;
    }
    const auto at = static_cast<std::size_t>(pos_ - piece_start_);
    const std::size_t n = std::min(out.size(), piece_.size() - at);
    std::memcpy(out.data(), piece_.data() + at, n);
    pos_ += n;
    return n;
}

bool HttpRangeReader::seek(std::uint64_t offset) {
    pos_ = offset;
    return true;
}

}  // namespace mavelin::audio
