/*
 * Prepares what the scrobbling clients send: cleaned-up track fields, an HTTP client, and a line
 * that posts now-playing announcements in the background. The line shares one waiting slot and a
 * running flag between callers and its thread, both touched only under the mutex.
 */
#include "integrations/scrobble_report.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "core/text.hpp"
#include "net/service_hosts.hpp"

namespace mavelin::integrations {

TrackReport reported_track(std::string_view artist, std::string_view title, const std::optional<std::string>& album,
                           std::optional<std::uint32_t> duration) {
    // An album tag that is there but blank names no album: sent, the services would file the
    // play under an album of no name.
    const bool has_album = album && !trim_unicode(*album).empty();
    return TrackReport{to_nfc(artist), to_nfc(title),
                       has_album ? std::optional<std::string>(to_nfc(*album)) : std::nullopt, duration};
}

net::HttpClient scrobble_http_client(std::chrono::milliseconds total, std::chrono::milliseconds connect) {
    try {
        return net::builder().timeout(total).connect_timeout(connect).user_agent(net::catalogue_user_agent()).build();
    } catch (const Error&) {
        // Passes on unchanged; the handler below would rebuild it from its text alone.
        throw;
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
}

void NowPlayingLine::announce(std::function<void()> post, std::string prefix) {
    {
        std::lock_guard lock(mutex_);
        // Overwrites whatever waits: with A being posted, B then C announced, C follows A and B is
        // dropped.
        waiting_ = Announcement{std::move(post), std::move(prefix)};
        if (posting_) return;  // the running thread takes it once the request before is done
        posting_ = true;
    }
    try {
        // The captured shared pointer keeps the object alive for the detached thread, so it must
        // already be owned by one.
        std::thread([self = shared_from_this()] { self->run(); }).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(mutex_);
        waiting_.reset();
        // Left true, every later announcement would wait for a thread that never started.
        posting_ = false;
    }
}

void NowPlayingLine::run() {
    for (;;) {
        Announcement next;
        {
            std::lock_guard lock(mutex_);
            if (!waiting_) {
                // Cleared under the same lock that found the slot empty, so no announcement can
                // slip in between and be stranded.
                posting_ = false;
                return;
            }
            next = std::move(*waiting_);
            waiting_.reset();
        }
        try {
            // Runs unlocked, so announcing never waits for a request.
            next.post();
        } catch (const std::exception& e) {
            log::error("{}{}", next.prefix, e.what());
        }
    }
}

}  // namespace mavelin::integrations
