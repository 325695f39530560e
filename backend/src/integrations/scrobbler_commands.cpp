// The scrobbler account commands. Each locks its client for the whole operation (sign-in,
// scrobble and token check hold it through their HTTP requests, on the blocking pool) and
// answers "Lock error: " + the lock's text when a crash inside poisoned it. A play that
// cannot be delivered never fails a command: it waits in the client's offline queue.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "core/guarded.hpp"
#include "core/time.hpp"
#include "integrations/lastfm_client.hpp"
#include "integrations/listenbrainz_client.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/runtime.hpp"
#include "platform/secret_store.hpp"
#include "core/log.hpp"

namespace mavelin::integrations {

namespace {

// Runs `f` on the client's locked state; `f` returns Result<T>.
template <class Client, class F>
auto with_client(Client& client, F&& f) {
    using R = decltype(client.locked(std::forward<F>(f)));
    try {
        return client.locked(std::forward<F>(f));
    } catch (const PoisonedLock& e) {
        return R(fail(std::string("Lock error: ") + e.what()));
    }
}

std::int64_t now_seconds() { return unix_seconds(now_utc()); }

// Both services date a play by when it started. The front end knows that moment; a report
// without one (or with one that cannot be a start: not positive, later than now) is dated now.
std::int64_t scrobble_time(std::optional<std::int64_t> started_at, std::int64_t now) {
    return started_at && *started_at > 0 && *started_at <= now ? *started_at : now;
}

// Keeps one ListenBrainz value in the credential store; a failure is only logged, the
// value in memory stays in effect until the program ends.
void persist_lb(std::string_view key, std::string_view value, std::string_view what) {
    if (auto err = secrets::keychain_set(key, value))
        log::error("[ListenBrainz] {} not persisted: {}", what, secrets::fmt_keychain_error(*err));
}

}  // namespace

/// The Last.fm account as the settings view shows it: API key, user name (null without a
/// session), connected (a session key the service has not answered as invalid, and an API
/// key) and enabled. Never the shared secret or the session key.
[[mavelin::command]]
auto lastfm_get_status(LastfmClient& lastfm) -> Result<LastfmStatus> {
    return with_client(lastfm, [](LastfmState& s) -> Result<LastfmStatus> { return lastfm_status(s); });
}
MAVELIN_REGISTER_COMMAND(lastfm_get_status, "lastfm");

/// Signs out: forgets the session, the user name and a pending sign-in, switches
/// scrobbling off and stores the configuration; the API key and secret stay. Where the
/// credential store takes no write, the stored account is removed instead; fails with the
/// store's text only when its old session stays readable there.
[[mavelin::command]]
auto lastfm_logout(LastfmClient& lastfm) -> Result<void> {
    return with_client(lastfm, [](LastfmState& s) -> Result<void> { return lastfm_sign_out(s); });
}
MAVELIN_REGISTER_COMMAND(lastfm_logout, "lastfm");

/// Sign-in, step one: takes the (trimmed) API key and shared secret, asks Last.fm for a
/// token and answers the link to open in the browser. Fails with "API-Key und Shared
/// Secret werden benötigt", "Antwort ohne Token", "Last.fm-Fehler <code>: <message>",
/// "HTTP client build: …", "HTTP error: …" or "Ungültige Antwort: …".
[[mavelin::command]]
auto lastfm_auth_start(std::string api_key, std::string api_secret, LastfmClient& lastfm) -> Result<std::string> {
    return run_blocking([&] {
        return with_client(lastfm, [&](LastfmState& s) { return lastfm_get_auth_token(s, api_key, api_secret); });
    });
}
MAVELIN_REGISTER_COMMAND(lastfm_auth_start, "apiKey", "apiSecret", "lastfm");

/// Sign-in, step two, after the user allowed access in the browser: answers the Last.fm
/// user name and switches scrobbling on. Fails with "Keine Anmeldung gestartet", "Antwort
/// ohne Session-Key" or the texts of a failed call as for step one.
[[mavelin::command]]
auto lastfm_auth_complete(LastfmClient& lastfm) -> Result<std::string> {
    return run_blocking([&] { return with_client(lastfm, [](LastfmState& s) { return lastfm_get_session(s); }); });
}
MAVELIN_REGISTER_COMMAND(lastfm_auth_complete, "lastfm");

/// Announces the track that starts playing; the request runs on a thread of its own and
/// the call answers at once. Does nothing while Last.fm is off or not signed in.
[[mavelin::command]]
auto lastfm_now_playing(std::string artist, std::string title, std::optional<std::string> album,
                        std::optional<std::uint32_t> duration, LastfmClient& lastfm) -> Result<void> {
    const TrackReport track = reported_track(artist, title, album, duration);
    return with_client(lastfm, [&](LastfmState& s) -> Result<void> {
        lastfm_update_now_playing(s, track);
        return {};
    });
}
MAVELIN_REGISTER_COMMAND(lastfm_now_playing, "artist", "title", "album", "duration", "lastfm");

/// Scrobbles a finished play that started at `startedAt` (Unix seconds; absent: now); on delivery the offline queue is sent after it, otherwise
/// the play joins the queue. Answers null whatever the service did.
[[mavelin::command]]
auto lastfm_scrobble(std::string artist, std::string title, std::optional<std::string> album,
                     std::optional<std::uint32_t> duration, std::optional<std::int64_t> startedAt, LastfmClient& lastfm)
    -> Result<void> {
    const TrackReport track = reported_track(artist, title, album, duration);
    auto started = scrobble_time(startedAt, now_seconds());
    return run_blocking([&] {
        return with_client(lastfm, [&](LastfmState& s) -> Result<void> {
            lastfm_flush_queue(s, track, started);
            return {};
        });
    });
}
MAVELIN_REGISTER_COMMAND(lastfm_scrobble, "artist", "title", "album", "duration", "startedAt", "lastfm");

/// Sets the ListenBrainz token (trimmed) and user name; a non-empty token switches
/// submissions on, an empty one off. The token is stored in the credential store (deleted
/// when empty), together with the switch when it turns on; store failures are only logged,
/// but for a removal the store refused while it still holds the token: that fails with the
/// store's text (the client stays signed out until the program ends).
[[mavelin::command]]
auto listenbrainz_configure(std::string token, std::optional<std::string> username, ListenBrainzClient& lb)
    -> Result<void> {
    return with_client(lb, [&](ListenBrainzState& s) -> Result<void> {
        listenbrainz_set_token(s, token, std::move(username));
        if (s.token.empty()) {
            // A token left in the store connects the account again at the next start.
            if (auto removed = secrets::remove_secret_for_good(kListenBrainzTokenKey); !removed) {
                log::error("[ListenBrainz] token not removed: {}", removed.error());
                return fail(removed.error());
            }
            return {};
        }
        persist_lb(kListenBrainzTokenKey, s.token, "token");
        // A stored "0" from an earlier disconnect would otherwise switch a reconnected
        // account off again at the next start.
        persist_lb(kListenBrainzEnabledKey, "1", "enabled flag");
        return {};
    });
}
MAVELIN_REGISTER_COMMAND(listenbrainz_configure, "token", "username", "lb");

/// Switches submissions on or off and stores the switch ("1" or "0"); a store failure is
/// only logged.
[[mavelin::command]]
auto listenbrainz_set_enabled(bool enabled, ListenBrainzClient& lb) -> Result<void> {
    return with_client(lb, [&](ListenBrainzState& s) -> Result<void> {
        s.enabled = enabled;
        persist_lb(kListenBrainzEnabledKey, enabled ? "1" : "0", "enabled flag");
        return {};
    });
}
MAVELIN_REGISTER_COMMAND(listenbrainz_set_enabled, "enabled", "lb");

/// Whether a token is set, whatever the switch says.
[[mavelin::command]]
auto listenbrainz_is_configured(ListenBrainzClient& lb) -> Result<bool> {
    return with_client(lb, [](ListenBrainzState& s) -> Result<bool> { return !s.token.empty(); });
}
MAVELIN_REGISTER_COMMAND(listenbrainz_is_configured, "lb");

/// The number of listens waiting in the offline queue.
[[mavelin::command]]
auto listenbrainz_get_queue_size(ListenBrainzClient& lb) -> Result<std::uint64_t> {
    return with_client(lb, [](ListenBrainzState& s) -> Result<std::uint64_t> { return s.queue.size(); });
}
MAVELIN_REGISTER_COMMAND(listenbrainz_get_queue_size, "lb");

/// Announces the track that starts playing as a "playing_now" listen, on a thread of its
/// own; answers at once. Does nothing while off or without a token.
[[mavelin::command]]
auto listenbrainz_now_playing(std::string artist, std::string title, std::optional<std::string> album,
                              std::optional<std::uint32_t> duration, ListenBrainzClient& lb) -> Result<void> {
    const TrackReport track = reported_track(artist, title, album, duration);
    return with_client(lb, [&](ListenBrainzState& s) -> Result<void> {
        listenbrainz_send_now_playing(s, track);
        return {};
    });
}
MAVELIN_REGISTER_COMMAND(listenbrainz_now_playing, "artist", "title", "album", "duration", "lb");

/// Submits a finished play that started at `startedAt` (Unix seconds; absent: now) as a
/// "single" listen; on delivery the offline queue is sent
/// after it, otherwise the listen joins the queue. Answers null whatever the service did.
[[mavelin::command]]
auto listenbrainz_scrobble(std::string artist, std::string title, std::optional<std::string> album,
                           std::optional<std::uint32_t> duration, std::optional<std::int64_t> startedAt,
                           ListenBrainzClient& lb) -> Result<void> {
    const TrackReport track = reported_track(artist, title, album, duration);
    auto started = scrobble_time(startedAt, now_seconds());
    return run_blocking([&] {
        return with_client(lb, [&](ListenBrainzState& s) -> Result<void> {
            listenbrainz_submit(s, track, started);
            return {};
        });
    });
}
MAVELIN_REGISTER_COMMAND(listenbrainz_scrobble, "artist", "title", "album", "duration", "startedAt", "lb");

/// Asks ListenBrainz whether the token is valid and answers the user name it reports ("?"
/// when none). Fails with "Kein Token konfiguriert" (no request made), the service's
/// message or "Token ungültig", "HTTP <code> <reason>", "HTTP-Client: …", "HTTP-Fehler: …"
/// or "Antwort kaputt: …".
[[mavelin::command]]
auto listenbrainz_validate(ListenBrainzClient& lb) -> Result<std::string> {
    return run_blocking(
        [&] { return with_client(lb, [](ListenBrainzState& s) { return listenbrainz_validate_token(s); }); });
}
MAVELIN_REGISTER_COMMAND(listenbrainz_validate, "lb");

}  // namespace mavelin::integrations
