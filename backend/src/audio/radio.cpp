#include "audio/radio.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "audio/audio_source.hpp"
#include "audio/builtin_decoder.hpp"
#include "audio/icy_metadata.hpp"
#include "audio/icy_stream.hpp"
#include "audio/pipeline.hpp"
#include "audio/radio_stream_buffer.hpp"
#include "audio/station_playlist.hpp"
#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "net/http_client.hpp"
#include "radio/station_url.hpp"

namespace mavelin::audio {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kDecoderBuffer = 64 * 1024;
// A playlist may name another one; a chain longer than this is a loop or a broken station.
constexpr int kPlaylistHops = 3;

// Generation, station address and event sender of one radio thread and its readers.
struct RadioIdentity {
    std::string url;
    std::shared_ptr<std::atomic<std::uint64_t>> counter;
    std::uint64_t generation;
    std::shared_ptr<Channel<PlayerEvent>> events;

    bool current() const noexcept { return counter->load() == generation; }
    void send(PlayerEvent e) const {
        if (current()) (void)events->send(std::move(e));  // no receiver: nothing to tell
    }
    void status(std::string state, std::optional<std::string> message = std::nullopt) const {
        send(event::RadioStatus{url, std::move(state), std::move(message)});
    }
    // Sleeps up to `d` in 100 ms steps; false once the generation is stale.
    bool wait(std::chrono::milliseconds d) const {
        const auto end = Clock::now() + d;
        while (current()) {
            const auto now = Clock::now();
            if (now >= end) return true;
            std::this_thread::sleep_for(std::min<Clock::duration>(RadioTiming::kPoll, end - now));
        }
        return false;
    }
};

// What the ICY reader tells the radio thread about its response.
struct ConnectionState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<net::Response> head;
    std::optional<net::HttpError> error;
    bool finished = false;

    void set_head(const net::Response& h) {
        std::lock_guard lock(mutex);
        head = h;
        cv.notify_all();
    }
    void finish(std::optional<net::HttpError> e) {
        std::lock_guard lock(mutex);
        if (!head) error = std::move(e);
        finished = true;
        cv.notify_all();
    }
};

// The ICY reader: requests `target` (the station's address, or the stream its playlist
// names) and feeds the body, without its metadata blocks, into the buffer. Always leaves
// the buffer closed.
void icy_reader_main(net::HttpClient client, RadioIdentity id, std::string target,
                     std::shared_ptr<RadioStreamBuffer> buffer, std::shared_ptr<ConnectionState> conn) {
    net::Request request;
    request.url = std::move(target);
    request.headers.push_back({"Icy-MetaData", "1"});
    request.timeout = net::kNoTotalTimeout;  // a radio response never ends
    request.stall_timeout = RadioTiming::kStallTimeout;
    IcyHeaders icy;
    std::optional<IcySplitter> splitter;
    std::optional<net::HttpError> failure;
    try {
        client.send(
            request,
            [&](const net::Response& head) {
                conn->set_head(head);
                if (!head.success()) return false;
                icy = read_icy_headers(head);
                splitter.emplace(icy.metaint);
                return true;
            },
            [&](std::string_view piece) {
                if (!id.current() || !splitter) return false;
                return splitter->feed(
                    piece,
                    [&](std::string_view audio) {
                        return buffer->write({reinterpret_cast<const std::uint8_t*>(audio.data()), audio.size()});
                    },
                    [&](std::string_view block) {
                        if (auto title = parse_icy_metadata(icy_block_text(block)))
                            id.send(event::IcyMetadata{*title, icy.station, icy.genre});
                        return id.current();
                    });
            });
    } catch (const net::HttpError& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure = net::HttpError(net::HttpError::Kind::Other, e.what());
    }
    buffer->close();
    conn->finish(std::move(failure));
}

std::string failure_message(const net::HttpError& e) {
    return e.unreachable() ? "Sender nicht erreichbar" : e.what();
}

class RadioThread {
public:
    RadioThread(RadioStart start, std::uint64_t generation, std::shared_ptr<OutputBackend> backend)
        : start_(std::move(start)),
          id_{start_.url, start_.generation, generation, start_.events},
          backend_(std::move(backend)) {}

    void run() {
        std::optional<net::HttpClient> client;
        try {
            client = net::builder()
                         .user_agent(net::default_user_agent())
                         .connect_timeout(RadioTiming::kConnectTimeout)
                         .max_redirects(10)
                         .accept_icy_status_line()
                         .build();
        } catch (const std::exception&) {
            return;  // no client: the thread ends without a status
        }
        while (id_.current()) {
            id_.status(failures_ == 0 ? "connecting" : "reconnecting");
            if (!cycle(*client)) return;
        }
    }

private:
    // An output to play on, opened now when there is none or it has gone; false when the
    // thread is to end. While none opens (no sound server yet, or it went away with the
    // station's sound) the station is not asked again: connected first, each attempt was
    // a new connection whose sound went nowhere, and the user saw only "reconnecting".
    bool wait_for_output() {
        bool told = false;
        while (!output_ || output_->device_lost()) {
            output_.reset();
            try {
                output_ = open_output_device(*backend_, start_.device);
            } catch (const std::exception& e) {
                if (!told) id_.status("failed", fmt::format(kNoOutput, e.what()));
                told = true;
                if (!id_.wait(std::chrono::seconds(2))) return false;
            }
        }
        return true;
    }

    // One connection; false when the thread is to end (stale generation).
    bool cycle(const net::HttpClient& client) {
        if (!wait_for_output()) return false;
        std::string target = id_.url;
        std::shared_ptr<RadioStreamBuffer> buffer;
        std::optional<net::Response> head;
        // The playlists read in this attempt, under the address asked and the one answering:
        // a list that names one read before, or itself by an old address that redirects to
        // it, would only be read again, round in a circle.
        std::vector<std::string> lists_read;
        for (int hop = 0;; ++hop) {
            buffer = std::make_shared<RadioStreamBuffer>();
            auto conn = std::make_shared<ConnectionState>();
            try {
                std::thread(icy_reader_main, client, id_, target, buffer, conn).detach();
            } catch (const std::system_error&) {
                return connection_failed("failed to spawn thread");
            }

            // Wait for the response head (or the failure), watching the generation.
            {
                std::unique_lock lock(conn->mutex);
                while (!conn->head && !conn->finished) {
                    lock.unlock();
                    if (!id_.current()) {
                        buffer->close();
                        return false;
                    }
                    lock.lock();
                    conn->cv.wait_for(lock, RadioTiming::kPoll);
                }
                if (!conn->head) return connection_failed(failure_message(*conn->error));
                head = conn->head;
            }
            if (!head->success()) {
                buffer->close();
                return connection_failed("Sender antwortet mit HTTP " + std::to_string(head->status));
            }
            const std::string& address = head->url.empty() ? target : head->url;
            if (!is_station_playlist(address, head->plain_header("Content-Type"))) break;
            // The station answered with the list of its streams: the decoder would take the
            // text for sound and fail for ever. Its first stream is the station.
            bool sound = false;
            auto body = read_playlist(*buffer, sound);
            if (!id_.current()) return false;
            if (sound) break;
            for (const std::string& read : {target, address})
                if (auto url = radio::parse_station_url(read)) lists_read.push_back(std::move(url->text));
            std::vector<std::string> streams;
            if (body) streams = playlist_streams(*body, address);
            std::erase_if(streams, [&](const std::string& s) {
                return std::find(lists_read.begin(), lists_read.end(), s) != lists_read.end();
            });
            if (streams.empty() || hop + 1 == kPlaylistHops)
                return connection_failed("Format des Senders wird nicht unterstützt");
            // The servers a station lists stand in for each other: after a failed attempt the
            // next one is tried, and one that played is asked again after a dropout.
            target = std::move(streams[listed_server_ % streams.size()]);
        }
        std::optional<std::string> hint;
        if (auto ct = head->plain_header("Content-Type")) hint = radio_format_hint(*ct);
        // Without in-band ICY blocks the titles come from the stream's own headers; with
        // them those decide, so two sources never take turns on the display.
        std::function<void(const ffmpeg::StreamTags&)> on_tags;
        if (auto icy = read_icy_headers(*head); !icy.metaint) {
            on_tags = [id = id_, icy](const ffmpeg::StreamTags& tags) {
                if (auto title = stream_title_from_tags(tags)) id.send(event::IcyMetadata{*title, icy.station, icy.genre});
            };
        }

        // Prebuffer.
        const auto began = Clock::now();
        while (id_.current() && buffer->len() <= RadioTiming::kPrebufferBytes && !buffer->is_closed() &&
               Clock::now() - began <= RadioTiming::kPrebufferMax + std::chrono::milliseconds(999))
            std::this_thread::sleep_for(RadioTiming::kPrebufferPoll);
        if (!id_.current()) {
            buffer->close();
            return false;
        }

        std::unique_ptr<PcmSource> source;
        try {
            // The announced type is a hint as a file's extension is, not a choice of demuxer:
            // many stations announce audio/mpeg and send AAC, and a forced MP3 demuxer never
            // finds a frame in that.
            const std::string name = hint ? "stream." + *hint : std::string();
            auto decoder = open_builtin_decoder(std::make_unique<RadioReader>(buffer), kDecoderBuffer,
                                                {.file_name = name}, std::move(on_tags));
            source = decoder_stage(AudioSource(AudioSource::Kind::builtin, std::move(decoder)));
        } catch (const std::exception&) {
            buffer->close();
            return connection_failed("Format des Senders wird nicht unterstützt");
        }

        if (!output_ || output_->device_lost()) {
            output_.reset();
            try {
                output_ = open_output_device(*backend_, start_.device);
            } catch (const std::exception&) {
                buffer->close();
                return id_.wait(std::chrono::seconds(1));
            }
        }

        if (start_.eq) start_.eq->retune(source_rate(*source));
        auto sink = output_->new_sink();
        sink->set_volume(volume_curve(start_.volume->load()));
        sink->append(equaliser_stage(std::move(source), start_.eq));
        id_.status("playing");
        set_sounding(true);

        while (true) {
            std::this_thread::sleep_for(RadioTiming::kPoll);
            if (!id_.current()) {
                sink->stop();
                buffer->close();
                return false;
            }
            sink->set_volume(volume_curve(start_.volume->load()));
            if (sink->len() == 0 || output_->device_lost()) break;
        }
        sink->stop();
        buffer->close();
        set_sounding(false);
        const bool go_on = id_.wait(std::chrono::seconds(1));
        failures_ = 1;
        return go_on;
    }

    // The whole body of a playlist response, once the reader has put it into the buffer;
    // none when the thread went stale. An answer longer than a playlist, or one that does
    // not end in time, is the sound itself under a playlist's name (a server that announces
    // its stream wrongly): `sound` says so, none comes back and the buffer stays open for
    // the decoder. Otherwise leaves the buffer closed.
    std::optional<std::string> read_playlist(RadioStreamBuffer& buffer, bool& sound) {
        const auto began = Clock::now();
        while (id_.current() && !buffer.is_closed() && buffer.len() <= kMaxStationPlaylistBytes &&
               Clock::now() - began <= RadioTiming::kPrebufferMax)
            std::this_thread::sleep_for(RadioTiming::kPrebufferPoll);
        const bool whole = buffer.is_closed() && buffer.len() <= kMaxStationPlaylistBytes;
        if (id_.current() && !whole) {
            sound = true;
            return std::nullopt;
        }
        buffer.close();
        if (!id_.current()) return std::nullopt;
        std::string body(buffer.len(), '\0');
        std::size_t at = 0;
        while (at < body.size()) {
            const auto n = buffer.read({reinterpret_cast<std::uint8_t*>(body.data()) + at, body.size() - at},
                                       std::chrono::milliseconds(0));
            if (n == 0) break;
            at += n;
        }
        body.resize(at);
        return body;
    }

    void set_sounding(bool on) {
        if (start_.sounding && id_.current()) start_.sounding->store(on);
    }

    // Counts a failed attempt, reports it from the third in a row and waits; the next
    // attempt asks the playlist's next server.
    bool connection_failed(std::string message) {
        ++failures_;
        ++listed_server_;
        if (failures_ >= 3) id_.status("failed", std::move(message));
        return id_.wait(std::chrono::seconds(std::min<unsigned>(failures_, 5)));
    }

    RadioStart start_;
    RadioIdentity id_;
    std::shared_ptr<OutputBackend> backend_;
    std::unique_ptr<AudioOutput> output_;
    unsigned failures_ = 0;
    std::size_t listed_server_ = 0;  // which of a playlist's servers to ask
};

}  // namespace

std::optional<std::string> stream_title_from_tags(const ffmpeg::StreamTags& tags) {
    auto first = [&](std::string_view key) -> std::string {
        for (const auto& [k, v] : tags) {
            if (!equal_ignoring_ascii_case(k, key)) continue;
            auto text = trim_unicode(v);
            if (!text.empty()) return utf8_lossy(text);  // comment headers are UTF-8 by definition
        }
        return {};
    };
    const std::string title = first("title");
    if (title.empty()) return std::nullopt;
    const std::string artist = first("artist");
    return artist.empty() ? title : artist + " - " + title;
}

void spawn_radio_thread(RadioStart start, std::shared_ptr<OutputBackend> backend) {
    const std::uint64_t generation = start.generation->load();
    try {
        std::thread([start = std::move(start), generation, backend = std::move(backend)]() mutable {
            RadioThread(std::move(start), generation, std::move(backend)).run();
        }).detach();
    } catch (const std::system_error& e) {
        throw Error(std::string("failed to spawn thread: ") + e.what());
    }
}

}  // namespace mavelin::audio
