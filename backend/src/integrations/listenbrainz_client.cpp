#include "integrations/listenbrainz_client.hpp"

#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "net/service_hosts.hpp"
#include "platform/secret_store.hpp"

namespace mavelin::integrations {

namespace {

using namespace std::chrono_literals;

std::vector<net::Header> auth_header(std::string_view token) {
    return {{"Authorization", "Token " + std::string(token)}};
}

}  // namespace

ListenBrainzEndpoints ListenBrainzEndpoints::from_services() {
    return at(net::service_base(net::Service::ListenBrainzApi));
}

ListenBrainzEndpoints ListenBrainzEndpoints::at(std::string_view base) {
    std::string b(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    return {b + "/1/submit-listens", b + "/1/validate-token"};
}

ListenBrainzClient::ListenBrainzClient(ListenBrainzEndpoints endpoints)
    : state_(ListenBrainzState{std::move(endpoints), {}, {}, false, {}}) {
    take_stored_token();
}

void ListenBrainzClient::take_stored_token() {
    auto token = secrets::keychain_get(kListenBrainzTokenKey);
    if (!token.ok()) return;
    auto flag = secrets::keychain_get(kListenBrainzEnabledKey);
    state_.locked([&](ListenBrainzState& s) {
        if (!s.token.empty()) return;
        listenbrainz_set_token(s, *token.value, std::nullopt);
        if (flag.ok()) s.enabled = *flag.value == "1";
    });
}

void attach_listenbrainz_queue(ListenBrainzState& s, const std::filesystem::path& file) { s.queue.attach(file); }

void listenbrainz_set_token(ListenBrainzState& s, std::string_view token, std::optional<std::string> username) {
    s.token = std::string(trim_unicode(token));
    s.username = std::move(username);
    s.enabled = !s.token.empty();
}

namespace {

// The longest track length the service takes, in seconds (24 days). It refuses the whole
// submission for a length of 0 or beyond this, so such a length (a damaged file's header, a
// track shorter than half a second) is left out and the listen goes without it.
constexpr std::uint32_t kMostListenSeconds = 24 * 24 * 60 * 60;

sorted_json listen_object(const TrackReport& track, std::optional<std::int64_t> listened_at) {
    sorted_json info = sorted_json::object();
    if (track.duration && *track.duration > 0 && *track.duration <= kMostListenSeconds)
        info["duration"] = *track.duration;
    info["media_player"] = "Mavelin";
    info["submission_client"] = "Mavelin";
    sorted_json meta = sorted_json::object();
    meta["artist_name"] = track.artist;
    meta["track_name"] = track.title;
    if (track.album) meta["release_name"] = *track.album;
    meta["additional_info"] = std::move(info);
    sorted_json listen = sorted_json::object();
    if (listened_at) listen["listened_at"] = *listened_at;
    listen["track_metadata"] = std::move(meta);
    return listen;
}

sorted_json listen_document(std::string_view listen_type, sorted_json listens) {
    sorted_json doc = sorted_json::object();
    doc["listen_type"] = listen_type;
    doc["payload"] = std::move(listens);
    return doc;
}

// The service answers a submission with a JSON object ({"status":"ok"}); a success without
// one came from something in between (a proxy's or portal's page) and took no listen.
bool answers_with_an_object(std::string_view body) {
    try {
        return parse_strict(body).is_object();
    } catch (const Error&) {
        return false;
    }
}

std::string body_of(const sorted_json& doc) { return doc.dump(-1, ' ', false, sorted_json::error_handler_t::replace); }

}  // namespace

sorted_json listenbrainz_payload(std::string_view listen_type, const TrackReport& track,
                                 std::optional<std::int64_t> listened_at) {
    return listen_document(listen_type, sorted_json::array({listen_object(track, listened_at)}));
}

std::pair<sorted_json, std::size_t> listenbrainz_batch(std::span<const LbListen> listens) {
    // Room for the envelope around the listens: {"listen_type":"import","payload":[…]}.
    constexpr std::size_t kEnvelope = 64;
    sorted_json payload = sorted_json::array();
    std::size_t bytes = kEnvelope;
    for (const auto& e : listens) {
        if (payload.size() == kListensPerSubmission) break;
        auto listen = listen_object(TrackReport{e.artist, e.title, e.album, e.duration}, e.timestamp);
        const std::size_t size = body_of(listen).size() + 1;  // and its comma
        // The first always goes: a listen too big alone is the service's to refuse.
        if (!payload.empty() && bytes + size > kSubmissionBytes) break;
        bytes += size;
        payload.push_back(std::move(listen));
    }
    const std::size_t taken = payload.size();
    return {listen_document(taken == 1 ? "single" : "import", std::move(payload)), taken};
}

Delivery listenbrainz_post(const ListenBrainzEndpoints& endpoints, std::string_view token, const sorted_json& doc) {
    std::optional<net::HttpClient> client;
    try {
        client = scrobble_http_client(15s, 5s);
    } catch (const Error& e) {
        return Delivery::failed(std::string("HTTP-Client: ") + e.what());
    }
    net::Request req;
    req.method = "POST";
    req.url = endpoints.submit;
    req.headers = auth_header(token);
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body_of(doc);
    try {
        auto r = client->send(req);
        // The failure is logged: a proxy's page comes as a short line of it, never the token.
        auto delivery =
            Delivery::from_status(r.status, net::status_text(r.status) + " — " + net::quoted_body(r.body, token));
        if (delivery.delivered() && !answers_with_an_object(r.body))
            return Delivery::failed(net::status_text(r.status) + " — Ungültige Antwort");
        return delivery;
    } catch (const net::HttpError& e) {
        return Delivery::failed("HTTP-Fehler: " + net::without_secret(e.what(), token));
    }
}

Result<std::string> listenbrainz_validate_token(const ListenBrainzState& s) {
    if (s.token.empty()) return fail("Kein Token konfiguriert");
    std::optional<net::HttpClient> client;
    try {
        // The check has one limit of its own, the total; connecting may take all of it.
        client = scrobble_http_client(10s, 10s);
    } catch (const Error& e) {
        return fail(std::string("HTTP-Client: ") + e.what());
    }
    net::Request req;
    req.url = s.endpoints.validate;
    req.headers = auth_header(s.token);
    net::Response r;
    try {
        r = client->send(req);
    } catch (const net::HttpError& e) {
        return fail(std::string("HTTP-Fehler: ") + e.what());
    }
    if (!r.success()) return fail(net::status_text(r.status));
    json answer;
    try {
        answer = parse_strict(r.body);
    } catch (const Error& e) {
        return fail(std::string("Antwort kaputt: ") + e.what());
    }
    auto string_member = [&](const char* key) -> std::optional<std::string> {
        if (!answer.is_object()) return std::nullopt;
        auto it = answer.find(key);
        if (it == answer.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    bool valid = answer.is_object() && answer.contains("valid") && answer["valid"].is_boolean() &&
                 answer["valid"].get<bool>();
    if (valid) return string_member("user_name").value_or("?");
    return fail(string_member("message").value_or("Token ungültig"));
}

void listenbrainz_send_now_playing(const ListenBrainzState& s, const TrackReport& track) {
    if (!s.active()) return;
    auto doc = listenbrainz_payload("playing_now", track, std::nullopt);
    s.now_playing->announce(
        [endpoints = s.endpoints, token = s.token, doc = std::move(doc)] {
            auto d = listenbrainz_post(endpoints, token, doc);
            if (!d.delivered()) log::error("[ListenBrainz] now-playing error: {}", d.error);
        },
        "[ListenBrainz] now-playing error: ");
}

void listenbrainz_submit(ListenBrainzState& s, const TrackReport& track, std::int64_t started_at) {
    if (!s.active()) return;
    // The new play goes behind the queued ones, so that the service gets every listen in
    // the order it was played, in as few submissions as it allows. A token names no account
    // (a new one is most often the same person's, reset), so every queued listen goes with it.
    std::optional<std::string> failure;
    s.queue.drain(
        [&](std::span<const LbListen> pending) {
            auto [doc, taken] = listenbrainz_batch(pending);
            auto d = listenbrainz_post(s.endpoints, s.token, doc);
            if (d.outcome == SendOutcome::Refused && taken == 1) {
                const auto& e = pending.front();
                log::error("[ListenBrainz] listen refused, dropped: {} – {} ({})", e.artist, e.title, d.error);
            }
            if (d.outcome == SendOutcome::Failed && !failure) failure = d.error;
            return BatchSent{taken, d.outcome, d.maybe_the_plays};
        },
        entry_for(track, started_at));
    if (failure) log::error("[ListenBrainz] scrobble queued (offline): {}", *failure);
}

}  // namespace mavelin::integrations
