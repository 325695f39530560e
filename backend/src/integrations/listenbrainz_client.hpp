#pragma once
// The ListenBrainz client: the user's personal token, "playing_now" announcements, finished
// plays as "single" listens, with the offline queue for listens that could not be delivered
// sent before each new play as "import" documents, and the token check.
//
// All state lives behind the client's one lock (Guarded); the operations below take the
// locked state and are called inside ListenBrainzClient::locked, which holds the lock
// through their HTTP requests. The token is kept only in memory and in the credential
// store ("listenbrainz.token") and appears in no log line, file, setting or result.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "integrations/scrobble_queue.hpp"
#include "integrations/scrobble_report.hpp"

namespace mavelin::integrations {

inline constexpr std::string_view kListenBrainzTokenKey = "listenbrainz.token";
inline constexpr std::string_view kListenBrainzEnabledKey = "listenbrainz.enabled";

// "<base>/1/submit-listens" and "<base>/1/validate-token".
struct ListenBrainzEndpoints {
    std::string submit;
    std::string validate;
    static ListenBrainzEndpoints from_services();
    static ListenBrainzEndpoints at(std::string_view base);
};

struct ListenBrainzState {
    ListenBrainzEndpoints endpoints;
    std::string token;  // trimmed; empty when none is configured
    std::optional<std::string> username;
    bool enabled = false;
    ScrobbleQueue queue;
    // The "playing_now" posts, one at a time in the order the tracks began.
    std::shared_ptr<NowPlayingLine> now_playing = std::make_shared<NowPlayingLine>();

    bool active() const noexcept { return enabled && !token.empty(); }
};

class ListenBrainzClient {
public:
    // ListenBrainzClient::new: a stored token (trimmed) configures and enables the client;
    // a stored "listenbrainz.enabled" then decides the flag ("1" on, anything else off).
    // Without a stored token the flag is not read. Store failures count as missing.
    explicit ListenBrainzClient(ListenBrainzEndpoints endpoints = ListenBrainzEndpoints::from_services());

    // Reads the stored token and switch again, as the constructor does, and takes them only
    // while this client has no token (the start-up migration may copy the entries in after
    // the client was made; a token configured meanwhile wins). Blocks on the store outside
    // the lock; throws PoisonedLock when the lock is poisoned.
    void take_stored_token();

    // Runs f(ListenBrainzState&) under the lock; throws PoisonedLock when it is poisoned.
    template <class F>
    auto locked(F&& f) {
        return state_.locked(std::forward<F>(f));
    }

private:
    Guarded<ListenBrainzState> state_;
};

void attach_listenbrainz_queue(ListenBrainzState& s, const std::filesystem::path& file);

// Trims and keeps the token and the user name; enabled exactly when the token is not empty.
void listenbrainz_set_token(ListenBrainzState& s, std::string_view token, std::optional<std::string> username);

// The listen document ("single" with listened_at, or "playing_now" without), every
// object's keys in byte order, "additional_info" always naming the player.
sorted_json listenbrainz_payload(std::string_view listen_type, const TrackReport& track,
                                 std::optional<std::int64_t> listened_at);

// Most listens one submission takes, and most bytes its body may have.
inline constexpr std::size_t kListensPerSubmission = 1000;
inline constexpr std::size_t kSubmissionBytes = 10'240'000;

// The document for as many listens from the front of `listens` (never empty) as one
// submission takes: "single" for one, else "import"; with the number it carries.
std::pair<sorted_json, std::size_t> listenbrainz_batch(std::span<const LbListen> listens);

// POSTs one document (15 s, connect 5 s) with "Authorization: Token <token>".
Delivery listenbrainz_post(const ListenBrainzEndpoints& endpoints, std::string_view token, const sorted_json& doc);

// Asks the service whether the token is valid (10 s); answers the user name it reports,
// "?" when it reports none. The name is not kept.
Result<std::string> listenbrainz_validate_token(const ListenBrainzState& s);

// While active, posts a "playing_now" listen through the client's now-playing line and
// returns before the request is made; failures only logged.
void listenbrainz_send_now_playing(const ListenBrainzState& s, const TrackReport& track);
// While active, submits the queued listens and then the play that started at `started_at`
// (Unix seconds), oldest first, in as few submissions as the limits above allow, until one
// fails: what it and the later ones would have carried stays queued. A listen refused for
// good is logged and dropped. Never fails.
void listenbrainz_submit(ListenBrainzState& s, const TrackReport& track, std::int64_t started_at);

}  // namespace mavelin::integrations
