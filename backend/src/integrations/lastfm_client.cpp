#include "integrations/lastfm_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "lib/openssl/digest.hpp"
#include "net/http_client.hpp"
#include "net/service_hosts.hpp"
#include "platform/secret_store.hpp"

namespace mavelin::integrations {

namespace {

using namespace std::chrono_literals;

std::vector<std::pair<std::string, std::string>> as_pairs(const LastfmParams& params) {
    return {params.begin(), params.end()};
}

// Signs, then adds the two parameters that never take part in the signature.
LastfmParams signed_params(std::string_view secret, LastfmParams params) {
    auto sig = lastfm_api_sig(secret, params);
    params["api_sig"] = std::move(sig);
    params["format"] = "json";
    return params;
}

LastfmParams track_params(const LastfmState& s, std::string method, const ScrobbleEntry& e, bool with_timestamp) {
    LastfmParams p{
        {"method", std::move(method)},
        {"artist", e.artist},
        {"track", e.title},
        {"api_key", s.config.api_key},
        {"sk", s.config.session_key.value_or("")},
    };
    if (with_timestamp) p["timestamp"] = std::to_string(e.timestamp);
    if (e.album) p["album"] = *e.album;
    if (e.duration) p["duration"] = std::to_string(*e.duration);
    return p;
}

// The most plays one track.scrobble call takes.
constexpr std::size_t kScrobbleBatch = 50;

// One play with the plain names; several with the service's indexed names ("artist[0]" …).
LastfmParams scrobble_params(const LastfmState& s, std::span<const ScrobbleEntry> batch) {
    if (batch.size() == 1) return track_params(s, "track.scrobble", batch.front(), true);
    LastfmParams p{
        {"method", "track.scrobble"}, {"api_key", s.config.api_key}, {"sk", s.config.session_key.value_or("")}};
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const auto& e = batch[i];
        auto name = [i](std::string_view n) { return fmt::format("{}[{}]", n, i); };
        p[name("artist")] = e.artist;
        p[name("track")] = e.title;
        p[name("timestamp")] = std::to_string(e.timestamp);
        if (e.album) p[name("album")] = *e.album;
        if (e.duration) p[name("duration")] = std::to_string(*e.duration);
    }
    return p;
}

// The service's error codes that say nothing against the plays themselves: the account
// (4 authentication, 9 dead session, 10 API key, 14 token, 26 suspended key), the signature
// (13) or a passing fault (8 operation failed, 11 offline, 16 temporary, 29 rate limit). The
// plays stay queued for a later try.
bool keeps_the_plays(std::int64_t code) {
    for (std::int64_t c : {4, 8, 9, 10, 11, 13, 14, 16, 26, 29})
        if (code == c) return true;
    return false;
}

// 8 "operation failed" and 16 "temporary error processing your request": the service failed
// on this request, which may be one of its plays each time it is sent. So may 13 "invalid
// method signature": the key and secret signed the sign-in, so a call refused for its
// signature after it is one whose text the service read otherwise than it was signed.
bool fails_on_the_request(std::int64_t code) { return code == 8 || code == 13 || code == 16; }

// A service error in an answer: its integer "error" and the text "Last.fm-Fehler <code>:
// <message>".
struct ServiceError {
    std::int64_t code = 0;
    std::string text;
};
std::optional<ServiceError> service_error(const json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto code = answer.find("error");
    if (code == answer.end() || !code->is_number_integer()) return std::nullopt;
    auto msg = answer.find("message");
    std::string message = (msg != answer.end() && msg->is_string()) ? msg->get<std::string>() : "unbekannter Fehler";
    const bool non_negative = code->is_number_unsigned();
    const std::string number = non_negative ? std::to_string(code->get<std::uint64_t>())
                                            : std::to_string(code->get<std::int64_t>());
    // A code beyond the signed range is none the plays are kept for; its text stays exact.
    const std::int64_t value =
        non_negative ? static_cast<std::int64_t>(std::min<std::uint64_t>(code->get<std::uint64_t>(),
                                                                          std::numeric_limits<std::int64_t>::max()))
                     : code->get<std::int64_t>();
    return ServiceError{value, "Last.fm-Fehler " + number + ": " + message};
}

// A play of an accepted call that the service ignored (ignored message code other than 0):
// its index in the call, the code as text and the service's words for it.
struct IgnoredPlay {
    std::size_t index = 0;
    std::string code;
    std::string text;
};

std::vector<IgnoredPlay> ignored_plays(const json& answer) {
    std::vector<IgnoredPlay> out;
    if (!answer.is_object()) return out;
    auto scrobbles = answer.find("scrobbles");
    if (scrobbles == answer.end() || !scrobbles->is_object()) return out;
    auto list = scrobbles->find("scrobble");
    if (list == scrobbles->end()) return out;
    // One play comes back as an object, several as an array.
    const json single = list->is_array() ? json::array() : json::array({*list});
    const json& plays = list->is_array() ? *list : single;
    for (std::size_t i = 0; i < plays.size(); ++i) {
        const auto& play = plays[i];
        if (!play.is_object()) continue;
        auto ignored = play.find("ignoredMessage");
        if (ignored == play.end() || !ignored->is_object()) continue;
        auto code = ignored->find("code");
        if (code == ignored->end()) continue;
        std::string c = code->is_string()           ? code->get<std::string>()
                        : code->is_number_integer() ? std::to_string(code->get<std::int64_t>())
                                                    : std::string();
        if (c.empty() || c == "0") continue;
        auto text = ignored->find("#text");
        out.push_back({i, std::move(c), text != ignored->end() && text->is_string() ? text->get<std::string>() : ""});
    }
    return out;
}

// Ignored for the daily limit: unlike the other reasons to ignore a play (its artist or
// track, a time too old or too new), the same play is taken on a later day.
constexpr std::string_view kOverDailyLimit = "5";

// The service sends an error code in the body, with a status that does not always tell
// the kind of error (a temporary one may come with 200 or 400): the code decides when
// there is one, the status otherwise. A fault of the server's own (5xx) keeps the plays
// whatever code it names.
struct ScrobbleCall {
    std::size_t taken = 0;  // how many of the plays sent the call is done with
    Delivery delivery;
    bool session_gone = false;  // the answer said the session key is no longer valid
};

// "Invalid session key - Please re-authenticate".
constexpr std::int64_t kInvalidSession = 9;

ScrobbleCall scrobble_delivery(const net::Response& r, std::span<const ScrobbleEntry> batch) {
    const std::size_t sent = batch.size();
    std::optional<json> answer;
    try {
        answer = parse_strict(r.body);
    } catch (const Error&) {
    }
    const auto error = answer ? service_error(*answer) : std::nullopt;
    if (error)
        return {sent,
                {keeps_the_plays(error->code) || r.status >= 500 ? SendOutcome::Failed : SendOutcome::Refused,
                 net::status_text(r.status) + " — " + error->text, r.status >= 500 || fails_on_the_request(error->code)},
                error->code == kInvalidSession};
    auto delivery = Delivery::from_status(r.status, net::status_text(r.status));
    // The service answers every call with a JSON object; a success without one came from
    // something in between (a proxy's or portal's page) and says nothing of the plays.
    if (delivery.delivered() && !(answer && answer->is_object()))
        return {sent, Delivery::failed(net::status_text(r.status) + " — Ungültige Antwort")};
    if (delivery.delivered()) {
        const auto ignored = ignored_plays(*answer);
        const auto over = std::find_if(ignored.begin(), ignored.end(),
                                       [](const IgnoredPlay& p) { return p.code == kOverDailyLimit; });
        // The others are not taken, now or later: said once, so that a play missing from the
        // account can be traced.
        for (auto p = ignored.begin(); p != over; ++p)
            if (p->index < sent)
                log::error("[Last.fm] Scrobble ignored, dropped: {} – {} (code {}{}{})", batch[p->index].artist,
                           batch[p->index].title, p->code, p->text.empty() ? "" : ": ", p->text);
        if (over != ignored.end()) {
            // The plays before it went in; it and those after it wait for the next try.
            if (over->index > 0) return {over->index, Delivery::ok()};
            return {sent,
                    {SendOutcome::Failed,
                     "Last.fm-Fehler 5: " + (over->text.empty() ? std::string("Daily scrobble limit exceeded") : over->text)}};
        }
    }
    return {sent, std::move(delivery)};
}

ScrobbleCall send_scrobbles(const LastfmState& s, std::span<const ScrobbleEntry> batch) {
    auto params = signed_params(s.config.api_secret, scrobble_params(s, batch));
    std::optional<net::HttpClient> client;
    try {
        client = scrobble_http_client(15s, 5s);
    } catch (const Error& err) {
        return {batch.size(), Delivery::failed(std::string("HTTP client build: ") + err.what())};
    }
    try {
        auto r = client->post(s.endpoints.api_root, net::form_encode(as_pairs(params)),
                              "application/x-www-form-urlencoded");
        return scrobble_delivery(r, batch);
    } catch (const net::HttpError& err) {
        return {batch.size(), Delivery::failed(std::string("HTTP error: ") + err.what())};
    }
}

void log_refused(const ScrobbleEntry& e, const Delivery& d) {
    log::error("[Last.fm] Scrobble refused, dropped: {} – {} ({})", e.artist, e.title, d.error);
}

}  // namespace

LastfmEndpoints LastfmEndpoints::from_services() {
    return {net::service_base(net::Service::LastfmApi) + "/2.0/",
            net::service_base(net::Service::LastfmAuth) + "/api/auth/"};
}

LastfmEndpoints LastfmEndpoints::at(std::string_view base) {
    std::string b(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    return {b + "/2.0/", b + "/api/auth/"};
}

std::string lastfm_api_sig(std::string_view secret, const LastfmParams& params) {
    // std::map orders std::string keys by their bytes, as the service expects.
    std::string text;
    for (const auto& [name, value] : params) {
        text += name;
        text += value;
    }
    text += secret;
    return openssl::md5_hex(text);
}

LastfmConfig read_lastfm_config(std::string_view text) {
    json j;
    try {
        j = parse_strict(text);
    } catch (const Error& e) {
        // The text holds the shared secret and the session key; the message goes to the log.
        throw Error(without_read_text(e.what()));
    }
    if (!j.is_object()) throw Error("the stored config is not a JSON object");
    try {
        return j.get<LastfmConfig>();
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
}

namespace {

std::optional<LastfmConfig> stored_lastfm_config() {
    auto stored = secrets::keychain_get(kLastfmConfigKey);
    if (!stored.ok()) return std::nullopt;
    try {
        return read_lastfm_config(*stored.value);
    } catch (const Error& e) {
        log::error("[Last.fm] stored config unreadable: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace

LastfmClient::LastfmClient(LastfmEndpoints endpoints) : state_(LastfmState{std::move(endpoints), {}, {}, {}}) {
    if (auto config = stored_lastfm_config())
        state_.locked([&](LastfmState& s) { s.config = std::move(*config); });
}

void LastfmClient::take_stored_config() {
    auto config = stored_lastfm_config();
    if (!config) return;
    state_.locked([&](LastfmState& s) {
        if (s.config.api_key.empty() && !s.config.session_key) s.config = std::move(*config);
    });
}

void attach_lastfm_queue(LastfmState& s, const std::filesystem::path& file) { s.queue.attach(file); }

bool save_lastfm_config(const LastfmConfig& config) {
    std::string text;
    try {
        text = dump(json(config));
    } catch (const std::exception& e) {
        log::error("[Last.fm] config not persisted: {}", e.what());
        return false;
    }
    if (auto err = secrets::keychain_set(kLastfmConfigKey, text)) {
        log::error("[Last.fm] config not persisted: {}", secrets::fmt_keychain_error(*err));
        return false;
    }
    return true;
}

Result<json> lastfm_call(const LastfmEndpoints& endpoints, std::string_view secret, LastfmParams params) {
    auto all = signed_params(secret, std::move(params));
    std::optional<net::HttpClient> client;
    try {
        client = scrobble_http_client(15s, 5s);
    } catch (const Error& e) {
        return fail(std::string("HTTP client build: ") + e.what());
    }
    net::Response r;
    try {
        r = client->post(endpoints.api_root, net::form_encode(as_pairs(all)), "application/x-www-form-urlencoded");
    } catch (const net::HttpError& e) {
        return fail(std::string("HTTP error: ") + e.what());
    }
    json answer;
    try {
        answer = parse_strict(r.body);
    } catch (const Error& e) {
        // The service words its errors in JSON: a page with an error status came from its
        // front (overloaded, rate-limited, a gateway), and the status says what went wrong.
        if (!r.success()) return fail("Ungültige Antwort: " + net::status_text(r.status));
        return fail(std::string("Ungültige Antwort: ") + e.what());
    }
    if (auto error = service_error(answer)) return fail(error->text);
    return answer;
}

Result<std::string> lastfm_get_auth_token(LastfmState& s, std::string_view api_key, std::string_view api_secret) {
    s.config.api_key = std::string(trim_unicode(api_key));
    s.config.api_secret = std::string(trim_unicode(api_secret));
    s.config.session_key.reset();
    s.config.username.reset();
    s.pending_token.reset();
    s.session_refused = false;
    if (s.config.api_key.empty() || s.config.api_secret.empty()) return fail("API-Key und Shared Secret werden benötigt");

    auto answer =
        lastfm_call(s.endpoints, s.config.api_secret, {{"method", "auth.getToken"}, {"api_key", s.config.api_key}});
    if (!answer.ok()) return fail(answer.error());
    const json& a = answer.value();
    if (!a.is_object() || !a.contains("token") || !a["token"].is_string()) return fail("Antwort ohne Token");
    s.pending_token = a["token"].get<std::string>();
    return s.endpoints.auth_page + "?api_key=" + s.config.api_key + "&token=" + *s.pending_token;
}

Result<std::string> lastfm_get_session(LastfmState& s) {
    if (!s.pending_token) return fail("Keine Anmeldung gestartet");
    auto answer = lastfm_call(s.endpoints, s.config.api_secret,
                              {{"method", "auth.getSession"}, {"api_key", s.config.api_key}, {"token", *s.pending_token}});
    // On any failure the token stays pending, so the user can confirm and complete again.
    if (!answer.ok()) return fail(answer.error());
    const json& a = answer.value();
    const json* session = (a.is_object() && a.contains("session")) ? &a["session"] : nullptr;
    if (!session || !session->is_object() || !session->contains("key") || !(*session)["key"].is_string())
        return fail("Antwort ohne Session-Key");
    s.config.session_key = (*session)["key"].get<std::string>();
    auto name = session->find("name");
    s.config.username = (name != session->end() && name->is_string()) ? name->get<std::string>() : std::string();
    s.config.enabled = true;
    s.pending_token.reset();
    s.session_refused = false;
    save_lastfm_config(s.config);
    return *s.config.username;
}

Result<void> lastfm_sign_out(LastfmState& s) {
    s.config.session_key.reset();
    s.config.username.reset();
    s.pending_token.reset();
    s.session_refused = false;
    s.config.enabled = false;
    if (save_lastfm_config(s.config)) return {};
    // The stored session would sign the account in again at the next start and scrobble on,
    // while the settings showed it signed out: the stored account goes whole instead (key
    // and secret are typed anew at the next sign-in). A store that cannot be asked at all
    // holds nothing the next start could read.
    const auto removed = secrets::remove_secret_for_good(kLastfmConfigKey);
    if (removed) {
        log::error("[Last.fm] signed-out config not stored: the stored account was removed");
        return {};
    }
    log::error("[Last.fm] signed-out config neither stored nor removed: {}", removed.error());
    return fail(std::string(secrets::kStoreUnavailableText));
}

std::optional<std::string> lastfm_account(const LastfmState& s) {
    if (!s.config.username || s.config.username->empty()) return std::nullopt;
    return "lastfm:" + *s.config.username;
}

LastfmStatus lastfm_status(const LastfmState& s) {
    return LastfmStatus{s.config.api_key, s.config.username, s.connected() && !s.session_refused, s.config.enabled};
}

void lastfm_update_now_playing(const LastfmState& s, const TrackReport& track) {
    if (!s.active()) return;
    auto params = signed_params(s.config.api_secret,
                                track_params(s, "track.updateNowPlaying", entry_for(track, 0), false));
    auto body = net::form_encode(as_pairs(params));
    s.now_playing->announce(
        [url = s.endpoints.api_root, body = std::move(body)] {
            std::optional<net::HttpClient> client;
            try {
                client = scrobble_http_client(10s, 5s);
            } catch (const Error& e) {
                log::error("[Last.fm] client build failed: {}", e.what());
                return;
            }
            (void)client->post(url, body, "application/x-www-form-urlencoded");  // the answer is ignored
        },
        "[Last.fm] now-playing HTTP error: ");
}

void lastfm_flush_queue(LastfmState& s, const TrackReport& track, std::int64_t started_at) {
    if (!s.active()) return;
    // The new play goes behind the queued ones, so that the service gets every play in the
    // order it was played, in as few calls as it allows; plays queued under another user
    // name wait for that user.
    const auto account = lastfm_account(s);
    std::optional<std::string> failure;
    auto left = s.queue.drain(
        [&](std::span<const ScrobbleEntry> pending) {
            auto batch = pending.first(std::min(pending.size(), kScrobbleBatch));
            auto [taken, d, session_gone] = send_scrobbles(s, batch);
            if (session_gone) s.session_refused = true;
            if (d.delivered()) s.session_refused = false;
            if (d.outcome == SendOutcome::Refused && batch.size() == 1) log_refused(batch.front(), d);
            if (d.outcome == SendOutcome::Failed && !failure) failure = d.error;
            return BatchSent{taken, d.outcome, d.maybe_the_plays};
        },
        [&] {
            auto e = entry_for(track, started_at);
            e.account = account;
            return e;
        }(),
        account);
    if (failure) log::info("[Last.fm] Scrobble failed, queueing: {}", *failure);
    if (left > 0) log::info("[Last.fm] {} scrobbles still queued", left);
}

}  // namespace mavelin::integrations
