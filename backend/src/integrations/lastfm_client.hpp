#pragma once
// The Last.fm client: the desktop sign-in with the user's own API key and shared secret,
// now-playing announcements, and the scrobbles of finished plays, with the offline queue for
// plays that could not be delivered sent before each new play, up to 50 plays a call.
//
// All state lives behind the client's one lock (Guarded): the operations below take the
// locked state and are called inside LastfmClient::locked, which holds the lock through
// their HTTP requests. The shared secret only signs requests and is never sent; it, the
// session key and the pending token are kept only in memory and in the credential store's
// "lastfm.config" entry, and appear in no log line, file, setting or command result.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "integrations/scrobble_queue.hpp"
#include "integrations/scrobble_report.hpp"

namespace mavelin::integrations {

struct LastfmConfig {
    std::string api_key;
    std::string api_secret;
    std::optional<std::string> session_key;
    std::optional<std::string> username;
    bool enabled = false;
};
MAVELIN_RECORD(LastfmConfig, api_key, api_secret, session_key, username, enabled)

// The answer of lastfm_get_status: never the secret or the session key.
struct LastfmStatus {
    std::string api_key;
    std::optional<std::string> username;
    bool connected = false;
    bool enabled = false;
};
MAVELIN_RECORD(LastfmStatus, api_key, username, connected, enabled)

inline constexpr std::string_view kLastfmConfigKey = "lastfm.config";

// Where requests go: the API root ("<base>/2.0/") and the authorisation page
// ("<base>/api/auth/").
struct LastfmEndpoints {
    std::string api_root;
    std::string auth_page;
    // From the table of service addresses (net/service_hosts.hpp).
    static LastfmEndpoints from_services();
    // Both under one base address, for a test's fake server.
    static LastfmEndpoints at(std::string_view base);
};

// Parameter names and values; each name once, kept in byte order.
using LastfmParams = std::map<std::string, std::string>;

// The request signature: the parameters sorted by name (bytes), each name followed by its
// value, the shared secret appended, MD5 as 32 lower-case hex digits.
std::string lastfm_api_sig(std::string_view secret, const LastfmParams& params);

// Reads the stored form. Throws mavelin::Error for anything but an object with the string
// members "api_key" and "api_secret" and the boolean "enabled" ("session_key" and
// "username" may be missing or null; other keys are ignored).
LastfmConfig read_lastfm_config(std::string_view text);

struct LastfmState {
    LastfmEndpoints endpoints;
    LastfmConfig config;
    std::optional<std::string> pending_token;
    ScrobbleQueue queue;
    // The service answered a scrobble with "Invalid session key" (error 9): the user revoked
    // the access, and only a new sign-in helps. The key stays, so plays keep queueing for
    // the new session, but the status no longer shows the account as connected. Cleared by
    // a delivered scrobble and by every change of the session; not stored.
    bool session_refused = false;
    // The now-playing posts, one at a time in the order the tracks began.
    std::shared_ptr<NowPlayingLine> now_playing = std::make_shared<NowPlayingLine>();

    bool connected() const noexcept { return config.session_key.has_value() && !config.api_key.empty(); }
    bool active() const noexcept { return config.enabled && connected(); }
};

class LastfmClient {
public:
    // LastfmClient::new: reads "lastfm.config" from the credential store. A missing entry
    // or a failing store gives the defaults silently; an unreadable text gives the
    // defaults and "[Last.fm] stored config unreadable: <error>". Blocks on the store.
    explicit LastfmClient(LastfmEndpoints endpoints = LastfmEndpoints::from_services());

    // Reads "lastfm.config" again, as the constructor does, and takes it only while this
    // client has no API key and no session (the start-up migration may copy the entry in
    // after the client was made; a sign-in meanwhile wins). Blocks on the store outside the
    // lock; throws PoisonedLock when the lock is poisoned.
    void take_stored_config();

    // Runs f(LastfmState&) under the lock; throws PoisonedLock when it is poisoned.
    template <class F>
    auto locked(F&& f) {
        return state_.locked(std::forward<F>(f));
    }

private:
    Guarded<LastfmState> state_;
};

void attach_lastfm_queue(LastfmState& s, const std::filesystem::path& file);

// Writes "lastfm.config"; a failure is only logged ("[Last.fm] config not persisted: ").
// False when it could not be stored (logged).
bool save_lastfm_config(const LastfmConfig& config);

// One signed method call (POST form to the API root, 15 s, connect 5 s). The HTTP status
// is ignored; the body must be JSON and not a service error.
Result<json> lastfm_call(const LastfmEndpoints& endpoints, std::string_view secret, LastfmParams params);

// Sign-in, step one: takes the trimmed key and secret, drops the session, asks for a
// token and answers the link to open in the browser.
Result<std::string> lastfm_get_auth_token(LastfmState& s, std::string_view api_key, std::string_view api_secret);
// Sign-in, step two: turns the pending token into a session, switches scrobbling on,
// saves and answers the user name.
Result<std::string> lastfm_get_session(LastfmState& s);
// Forgets the session (key and secret stay), switches off, saves. Where the store takes no
// write, the stored account is removed instead; fails with the store's user text only when
// the old session stays readable there (signed out until the program ends).
Result<void> lastfm_sign_out(LastfmState& s);
LastfmStatus lastfm_status(const LastfmState& s);
// Whose plays the queue holds for the session: the user name the service gave it; none when
// it gave none.
std::optional<std::string> lastfm_account(const LastfmState& s);

// While active, posts "track.updateNowPlaying" through the client's now-playing line and
// returns before the request is made; its failure is only logged.
void lastfm_update_now_playing(const LastfmState& s, const TrackReport& track);
// While active, scrobbles the queued plays and then the one that started at `started_at`
// (Unix seconds), oldest first, up to 50 a call, until a call fails: what it and the later
// calls would have carried stays queued. A play refused for good is logged and dropped.
// Never fails.
void lastfm_flush_queue(LastfmState& s, const TrackReport& track, std::int64_t started_at);

}  // namespace mavelin::integrations
