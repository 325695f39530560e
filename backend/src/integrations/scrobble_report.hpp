#pragma once
// What the front end reports about a play, and how one delivery attempt ended. Shared by
// the Last.fm and the ListenBrainz clients.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

#include "integrations/scrobble_queue.hpp"

namespace mavelin::integrations {

struct TrackReport {
    std::string artist;
    std::string title;
    std::optional<std::string> album;
    std::optional<std::uint32_t> duration;  // whole seconds
};

// The play as the front end reports it, its names composed: a file tagged on a Mac spells
// an accent decomposed, and the services key artists and tracks by the text, so such a play
// counted for a second "Björk" beside the one they know. A blank album is no album.
TrackReport reported_track(std::string_view artist, std::string_view title, const std::optional<std::string>& album,
                           std::optional<std::uint32_t> duration);

inline ScrobbleEntry entry_for(const TrackReport& t, std::int64_t timestamp) {
    return ScrobbleEntry{t.artist, t.title, t.album, timestamp, t.duration};
}

// One request's end: delivered, or the text to log and how a drain treats it.
struct Delivery {
    SendOutcome outcome = SendOutcome::Failed;
    std::string error;  // empty when delivered
    bool maybe_the_plays = false;  // see BatchSent

    bool delivered() const noexcept { return outcome == SendOutcome::Delivered; }
    static Delivery ok() { return {SendOutcome::Delivered, {}}; }
    // 2xx delivered. Any other 4xx refuses this entry for good: sent again it would be
    // refused again. 401 and 403 (the account), 404 and 405 (an address with no service
    // behind it, such as a load balancer's page while the service restarts, or a redirect
    // that turned the post into a fetch: nothing said about the plays), 408 (the request
    // timed out on its way) and 429 (too many requests) may pass later, as may 5xx and
    // anything else: a failure of the service that stops a drain. A 5xx may be the plays'
    // own (see BatchSent::maybe_the_plays).
    static Delivery from_status(long status, std::string error) {
        if (status >= 200 && status < 300) return ok();
        const bool refused = status >= 400 && status < 500 && status != 401 && status != 403 && status != 404 &&
                             status != 405 && status != 408 && status != 429;
        return {refused ? SendOutcome::Refused : SendOutcome::Failed, std::move(error), status >= 500};
    }
    static Delivery failed(std::string error) { return {SendOutcome::Failed, std::move(error)}; }
};

// A client for one scrobbling request: the given time-outs and the program's identifying
// User-Agent (name, version, home page), which the services ask their clients to send.
// Throws mavelin::Error with the HTTP library's reason when it cannot be set up.
net::HttpClient scrobble_http_client(std::chrono::milliseconds total, std::chrono::milliseconds connect);

// The now-playing announcements of one service. The service shows what it was told last, so
// they go out one at a time in the order they were made, from a short-lived detached thread
// that ends once none waits, and the command answers before the request is made: one made
// while another is still on its way waits for it (a request overtaking another would leave
// the track before showing), and one that a newer one replaced while it waited is not made
// at all. `prefix` + the error is logged for anything `post` throws; when no thread can be
// started the announcement is simply not made.
class NowPlayingLine : public std::enable_shared_from_this<NowPlayingLine> {
public:
    void announce(std::function<void()> post, std::string prefix);

private:
    struct Announcement {
        std::function<void()> post;
        std::string prefix;
    };
    void run();

    std::mutex mutex_;
    std::optional<Announcement> waiting_;
    bool posting_ = false;
};

}  // namespace mavelin::integrations
