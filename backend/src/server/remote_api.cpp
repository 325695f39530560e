/*
 * Turns one HTTP request of the remote API into one answer, in two stages. While only the head has
 * arrived, the head check refuses callers or sets how many body bytes may be read; once the
 * request is complete, the router checks access again, picks a route and runs its handler.
 * Handlers return either a JSON value or a status with a message, and answer_admitted_or_refused
 * turns both into responses. Writing handlers also lead to the statistics callback, which runs
 * before the answer. Both stages share one context and read the configuration from memory when
 * they can, moving to a blocking thread when they cannot.
 */
#include "server/remote_api.hpp"

#include <charconv>

#include "audio/controller.hpp"
#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "ipc/runtime.hpp"
#include "library/library_database.hpp"
#include "peers/remote_state.hpp"
#include "server/lan_server.hpp"
#include "server/remote_api_config.hpp"
#include "server/remote_api_sync.hpp"
#include "stats/ratings_tags.hpp"
#include "stats/stats_database.hpp"
#include "stats/track_resolution.hpp"
#include "tags/user_tags.hpp"

namespace mavelin::server {

namespace beast_http = http::beast_http;

// Starts as a 200; json_error_response builds on it and replaces the status, so successes and
// errors carry the same headers.
http::Response json_response(unsigned version, const sorted_json& value) {
    http::Response res{http::Status::ok, version};
    res.set(beast_http::field::content_type, "application/json; charset=utf-8");
    res.set(beast_http::field::access_control_allow_origin, "*");
    res.body() = dump_sorted(value);
    return res;
}

http::Response json_error_response(unsigned version, http::Status status, std::string_view message) {
    auto res = json_response(version, sorted_json{{"error", std::string(message)}});
    res.result(status);
    return res;
}

// Arrays pass because read_body_field can take fields by position; a bare number, string or null
// throws here, before a field is looked up.
void expect_record(const json& value, const char* record_name) {
    if (!value.is_object() && !value.is_array())
        throw Error(fmt::format("invalid type: {}, expected struct {}", describe_json(value), record_name));
}

// The header goes before the query. An Authorization header with another scheme, or with nothing
// after "Bearer ", does not end the search: the "token" query value is still tried.
std::optional<std::string> bearer_token_from_request(const http::Request& request) {
    for (const auto& field : request) {
        if (!equal_ignoring_ascii_case(field.name_string(), "Authorization")) continue;
        std::string_view value = field.value();
        // The scheme's name is case-insensitive (RFC 7235 2.1): clients that copy an
        // OAuth "token_type" of "bearer" into the header send it so.
        if (value.size() >= 7 && equal_ignoring_ascii_case(value.substr(0, 7), "Bearer ")) {
            // The seven characters cut off include the space, so "Bearer   abc" yields "abc" after
            // trimming, and a value of blanks counts as no token.
            auto token = trim_unicode(value.substr(7));
            if (!token.empty()) return std::string(token);
        }
        break;  // later headers of that name are never looked at
    }
    std::string_view url = request.target();
    auto q = url.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::optional<std::string> found;
    // Returning true moves on to the next pair and false stops, so "?token=&token=abc&token=xyz"
    // yields "abc".
    for_each_query_value(url.substr(q + 1), [&](std::string_view key, std::string value) {
        if (key != "token" || value.empty() || !is_valid_utf8(value)) return true;
        found = std::move(value);
        return false;
    });
    return found;
}

namespace {

// ------------------------------------------------------------------ body records

json parse_body(std::string_view body, const char* record_name) {
    // Both this call and expect_record report by throwing; the handlers catch the Error and answer
    // 400 with "body: " before its text.
    json value = parse_strict(body);
    expect_record(value, record_name);
    return value;
}

}  // namespace

// The index given with each key is the field's place in the array form, so ["/a.flac", 4] reads as
// path and rating. Changing the numbers changes what array bodies mean. The type of rating admits
// values above 5; handle_put_rating refuses those.
PutRatingBody decode_put_rating(std::string_view body) {
    auto j = parse_body(body, "PutRatingBody");
    PutRatingBody b;
    read_body_field(j, 0, "path", b.path, true);
    read_body_field(j, 1, "rating", b.rating, true);
    return b;
}

PutThumbBody decode_put_thumb(std::string_view body) {
    auto j = parse_body(body, "PutThumbBody");
    PutThumbBody b;
    read_body_field(j, 0, "path", b.path, true);
    read_body_field(j, 1, "thumb", b.thumb, true);
    // Optional, so an object without "note" or an array of two values leaves it as nullopt, which
    // insert_thumb_feedback then binds.
    read_body_field(j, 2, "note", b.note, false);
    return b;
}

// Checks only that the three fields are present and are strings; which tags and which op values
// are acceptable is decided in handle_put_tag.
PutTagBody decode_put_tag(std::string_view body) {
    auto j = parse_body(body, "PutTagBody");
    PutTagBody b;
    read_body_field(j, 0, "path", b.path, true);
    read_body_field(j, 1, "tag", b.tag, true);
    read_body_field(j, 2, "op", b.op, true);
    return b;
}

namespace {

ApiError bad_request(std::string message) { return {http::Status::bad_request, std::move(message)}; }
ApiError server_error(std::string message) { return {http::Status::internal_server_error, std::move(message)}; }

// A path a client names is opened (hashed, fingerprinted) only when it is a library
// track; any other path is a statistics key and nothing more.
bool is_library_track(const RemoteApiContext& ctx, const std::string& path) {
    // Without a library the answer is false for every path, so each one is then handled as a plain
    // statistics key.
    return ctx.library && ctx.library->has_track(path).has_value();
}

// ------------------------------------------------------------------ statistics reads

std::optional<std::string> rating_updated_at_for_path(const stats::StatsDatabase& db, const std::string& path) {
    // No row, a NULL column and a failed statement all come back as nullopt. The caller shows null
    // for that one field instead of failing the whole answer.
    try {
        return remote_locked(db, [&](sqlite::Connection& c) -> std::optional<std::string> {
            auto st = c.prepare("SELECT rating_updated_at FROM track_stats WHERE path = ?1");
            st.bind(1, path);
            if (!st.step()) return std::nullopt;
            return st.opt_text(0);
        });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> tags_for_path(const stats::StatsDatabase& db, const std::string& path) {
    try {
        return remote_locked(db, [&](sqlite::Connection& c) {
            // A row whose deleted_at is set counts as a removed tag and is left out; the fixed
            // order keeps equal tag sets equal in the answer.
            auto st = c.prepare("SELECT tag FROM track_tags WHERE path = ?1 AND deleted_at IS NULL ORDER BY tag ASC");
            st.bind(1, path);
            std::vector<std::string> tags;
            while (st.step()) tags.push_back(st.text(0));
            return tags;
        });
    } catch (const std::exception&) {
        // A failed read looks like a track without tags, so the other statistics can still be
        // answered.
        return {};
    }
}

// Sums the feedback rows of one path, first up and then down. A row holding any other value, such
// as "clear", adds to neither. A failure gives 0 and 0.
std::pair<std::uint32_t, std::uint32_t> thumb_counts(const stats::StatsDatabase& db, const std::string& path) {
    auto narrow = [](std::int64_t n) {
        // The sums are 64-bit and the answer's counts 32-bit: out-of-range values stop at the
        // nearest end, so -1 becomes 0 and 4294967296 becomes 4294967295, where a plain cast would
        // wrap.
        return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, UINT32_MAX));
    };
    try {
        return remote_locked(db, [&](sqlite::Connection& c) {
            // SUM over no rows is NULL in SQL; COALESCE makes it 0 for a path that has no
            // feedback.
            auto st = c.prepare(
                "SELECT COALESCE(SUM(CASE WHEN thumb='up' THEN 1 ELSE 0 END), 0), "
                "COALESCE(SUM(CASE WHEN thumb='down' THEN 1 ELSE 0 END), 0) FROM track_feedback WHERE path = ?1");
            st.bind(1, path);
            // An aggregate without GROUP BY yields exactly one row even when nothing matches, so
            // the result of step needs no check.
            st.step();
            return std::pair{narrow(st.i64(0)), narrow(st.i64(1))};
        });
    } catch (const std::exception&) {
        return {0, 0};
    }
}

// Each call appends a row and leaves earlier ones as they are, so thumb_counts sums a history. The
// path must already be the canonical one, because this function does not resolve it.
void insert_thumb_feedback(const stats::StatsDatabase& db, const std::string& path, const std::string& thumb,
                           const std::optional<std::string>& note) {
    // Announced (StatsDatabase::write), so that the background build of the query structures
    // lets it in between its steps.
    db.write(
        [&](sqlite::Connection& c) {
            try {
                auto st =
                    c.prepare("INSERT INTO track_feedback (path, thumb, note, created_at) VALUES (?1, ?2, ?3, ?4)");
                st.bind(1, path).bind(2, thumb).bind(3, note).bind(4, now_rfc3339());
                st.run();
            } catch (const sqlite::Error& e) {
                // The prefix is added here because handle_put_thumb passes the text on unchanged.
                throw Error(std::string("insert feedback: ") + e.what());
            }
        },
        kRemoteDbLockPoisoned);
}

// ------------------------------------------------------------------ handlers

sorted_json handle_get_status(const RemoteApiContext& ctx) {
    // Without a player the default state is reported, so the answer has the same keys either way.
    audio::PlayerState state = ctx.player ? ctx.player->get_player_state() : audio::PlayerState{};
    sorted_json track = nullptr;
    // The track goes through its text form because the encoder yields the unsorted JSON type;
    // parsing it as sorted_json puts the nested keys in order too.
    if (state.current_track) track = sorted_json::parse(dump(json(*state.current_track)));
    // Paused means not playing but past the start: a position of 12.5 while silent is paused,
    // while a position of 0 is neither paused nor playing.
    return sorted_json{
        {"current_track", track},
        {"duration", state.duration},
        {"is_paused", state.position > 0 && !state.is_playing},
        {"is_playing", state.is_playing},
        {"position", state.position},
        {"volume", peers::heard_volume(f32_as_f64(state.volume), ctx.published.get())},
    };
}

// Resolves the client's path once and reads everything under the canonical one; the answer shows
// both, so a client can match it to its request and still see which key was used.
ApiResult handle_get_track_stats(const RemoteApiContext& ctx, const std::string& path) {
    const bool library_track = is_library_track(ctx, path);
    const std::string canonical = stats::resolve_stats_path(*ctx.stats, path, library_track);
    std::optional<stats::TrackStatsRow> row;
    try {
        row = stats::track_stats_for_path(*ctx.stats, canonical, library_track);
    } catch (const std::exception& e) {
        // Only a failure of this main read ends the request with a 500; the smaller reads further
        // down fall back to empty values.
        return server_error(std::string("get_track_stats: ") + e.what());
    }
    sorted_json view = {{"canonical_path", canonical}, {"path", path}};
    // A track without a row is not an error. It gets the same eleven keys as the full answer, with
    // zeros, nulls and an empty tag list, and the helper queries are not run.
    if (!row) {
        view.update(sorted_json{{"complete_count", 0},
                                {"last_played", nullptr},
                                {"play_count", 0},
                                {"rating", 0},
                                {"rating_updated_at", nullptr},
                                {"skip_count", 0},
                                {"tags", sorted_json::array()},
                                {"thumbs_down", 0},
                                {"thumbs_up", 0}});
        return view;
    }
    auto [up, down] = thumb_counts(*ctx.stats, canonical);
    auto rated_at = rating_updated_at_for_path(*ctx.stats, canonical);
    view["complete_count"] = row->complete_count;
    view["last_played"] = row->last_played ? sorted_json(rfc3339_utc(*row->last_played)) : sorted_json(nullptr);
    view["play_count"] = row->play_count;
    view["rating"] = row->rating;
    view["rating_updated_at"] = rated_at ? sorted_json(*rated_at) : sorted_json(nullptr);
    view["skip_count"] = row->skip_count;
    view["tags"] = tags_for_path(*ctx.stats, canonical);
    view["thumbs_down"] = down;
    view["thumbs_up"] = up;
    return view;
}

// Nothing is written until the body has been decoded and the range checked. The two store steps
// have separate error prefixes, so the message tells which of them failed.
ApiResult handle_put_rating(const RemoteApiContext& ctx, std::string_view body, std::vector<RatingChange>& changes) {
    PutRatingBody b;
    try {
        b = decode_put_rating(body);
    } catch (const Error& e) {
        return bad_request(std::string("body: ") + e.what());
    }
    // The rating is unsigned, so one comparison covers the range: 5 passes and 6 is refused.
    if (b.rating >= 6) return bad_request("rating must be 0..=5");
    try {
        // Comes before set_rating so that the track's row is there when the rating is written.
        stats::ensure_track_row(*ctx.stats, b.path, std::nullopt, is_library_track(ctx, b.path));
    } catch (const std::exception& e) {
        return server_error(std::string("ensure: ") + e.what());
    }
    try {
        stats::set_rating(*ctx.stats, b.path, b.rating);
    } catch (const std::exception& e) {
        return server_error(std::string("set_rating: ") + e.what());
    }
    // Reached only after both steps succeeded, so the list handed to the statistics callback never
    // names a rating that was not stored.
    changes.emplace_back(b.path, b.rating);
    return sorted_json{{"ok", true}, {"path", b.path}, {"rating", b.rating}};
}

ApiResult handle_put_thumb(const RemoteApiContext& ctx, std::string_view body) {
    PutThumbBody b;
    try {
        b = decode_put_thumb(body);
    } catch (const Error& e) {
        return bad_request(std::string("body: ") + e.what());
    }
    // The comparison is exact: "Up" is refused. This check also limits what reaches the feedback
    // table through this route.
    if (b.thumb != "up" && b.thumb != "down" && b.thumb != "clear")
        return bad_request("thumb must be 'up', 'down', or 'clear'");
    // Feedback is stored under the canonical path because handle_get_track_stats counts it under
    // that key; the answer still repeats the path as the client sent it.
    const auto canonical = stats::resolve_stats_path(*ctx.stats, b.path, is_library_track(ctx, b.path));
    try {
        insert_thumb_feedback(*ctx.stats, canonical, b.thumb, b.note);
    } catch (const std::exception& e) {
        return server_error(e.what());
    }
    return sorted_json{{"ok", true}, {"path", b.path}, {"thumb", b.thumb}};
}

ApiResult handle_put_tag(const RemoteApiContext& ctx, std::string_view body) {
    PutTagBody b;
    try {
        b = decode_put_tag(body);
    } catch (const Error& e) {
        return bad_request(std::string("body: ") + e.what());
    }
    // From here on the stored form is used, both for the write and in the answer, so the client
    // sees the tag as it was kept even where that differs from what it sent.
    auto tag = tags::stored_user_tag(b.tag);
    if (!tag) return bad_request("tag length must be 1..=64");
    if (b.op != "add" && b.op != "remove") return bad_request("op must be 'add' or 'remove'");
    try {
        // The check above leaves only two values of op, so everything that is not "add" here is
        // "remove".
        stats::set_track_tag(*ctx.stats, b.path, *tag, b.op == "add", is_library_track(ctx, b.path));
    } catch (const std::exception& e) {
        return server_error(e.what());
    }
    return sorted_json{{"ok", true}, {"op", b.op}, {"path", b.path}, {"tag", *tag}};
}

// A refusal of the router's access steps, with the challenge a 401 must carry: HTTP
// clients that handle authentication themselves refuse a 401 that names no scheme.
struct Refusal {
    ApiError error;
    // Null means the response gets no WWW-Authenticate header, as with the 503 of a disabled API.
    const char* challenge = nullptr;
};

// Steps 3-5 of the router: the switch and the token. None when the caller is admitted.
std::optional<Refusal> check_access(const http::Request& request, const RemoteApiConfig& config) {
    // An empty configured token counts as switched off, so no presented token is ever compared
    // with an empty one. This test comes first: even the right token gets 503 while the API is
    // off.
    if (!config.enabled || config.token.empty())
        return Refusal{{http::Status::service_unavailable, "remote API is disabled"}};
    auto presented = bearer_token_from_request(request);
    if (!presented) return Refusal{{http::Status::unauthorized, "missing bearer token"}, kBearerChallenge};
    // The error attribute tells a client that its token was refused, while the plain challenge
    // above is for a request that brought none.
    if (!same_token(*presented, config.token))
        return Refusal{{http::Status::unauthorized, "invalid token"}, R"(Bearer realm="mavelin", error="invalid_token")"};
    return std::nullopt;
}

http::Response refusal_response(unsigned version, const Refusal& refused) {
    auto res = json_error_response(version, refused.error.status, refused.error.message);
    if (refused.challenge) res.set(beast_http::field::www_authenticate, refused.challenge);
    return res;
}

// Browsers send a preflight without credentials, so it is answered before the access check.
// Authorization and Content-Type must be listed, or a browser would hold back cross-origin calls
// that carry a token header or a JSON body.
http::Response preflight(unsigned version) {
    http::Response res{http::Status::no_content, version};
    res.set(beast_http::field::access_control_allow_origin, "*");
    res.set(beast_http::field::access_control_allow_methods, "GET, PUT, POST, OPTIONS");
    res.set(beast_http::field::access_control_allow_headers, "Authorization, Content-Type");
    return res;
}

// A chunked request states no length and so counts as having a body; a missing Content-Length or
// one of "0" counts as none.
bool declares_body(const http::Request& head) {
    if (head.chunked()) return true;
    auto it = head.find(beast_http::field::content_length);
    return it != head.end() && it->value() != "0";
}

}  // namespace

namespace {

// The one classification that dispatch, body limits, the Allow header and the choice of thread all
// rest on. The value unknown covers both a foreign path and a known path with the wrong method.
enum class Route { status, track_stats, sync_tags, sync_stats, rating, thumb, tag, push, unknown };

// Expects the path without its query and compares it whole, so "/api/v1/status/" with a trailing
// slash is unknown.
Route match_route(beast_http::verb method, std::string_view path) {
    using beast_http::verb;
    // HEAD is GET without the body, which the server core leaves out.
    if (method == verb::get || method == verb::head) {
        if (path == "/api/v1/status") return Route::status;
        if (path == "/api/v1/stats/track") return Route::track_stats;
        if (path == "/api/v1/sync/track_tags") return Route::sync_tags;
        if (path == "/api/v1/sync/track_stats") return Route::sync_stats;
    } else if (method == verb::put) {
        if (path == "/api/v1/stats/rating") return Route::rating;
        if (path == "/api/v1/stats/thumb") return Route::thumb;
        if (path == "/api/v1/stats/tag") return Route::tag;
    } else if (method == verb::post) {
        if (path == "/api/v1/sync/push") return Route::push;
    }
    return Route::unknown;
}

// Without a "?" find returns npos and the whole target is kept. The result is a view into the
// argument, which must outlive it.
std::string_view path_of(std::string_view url) { return url.substr(0, url.find('?')); }

// The methods a known path takes, for the 405 that a path in the table answers to any
// other method; empty for a path outside it.
std::string_view allowed_methods(std::string_view path) {
    using beast_http::verb;
    // Asks the route table itself, so the header cannot drift from it. The first hit wins, which
    // relies on each path belonging to one group of methods; a path served by both GET and PUT
    // would need this changed.
    if (match_route(verb::get, path) != Route::unknown) return "GET, HEAD";
    if (match_route(verb::put, path) != Route::unknown) return "PUT";
    if (match_route(verb::post, path) != Route::unknown) return "POST";
    return {};
}

// The method counts as well as the path: a PUT to the rating path may carry the write limit, while
// a GET to it falls to the small default, as does every unknown route.
std::size_t body_limit_of(beast_http::verb method, std::string_view target) {
    switch (match_route(method, path_of(target))) {
        case Route::push:
            return kRemoteApiBodyLimit;
        case Route::rating:
        case Route::thumb:
        case Route::tag:
            return kRemoteApiWriteBodyLimit;
        default:
            return kLanSmallBody;
    }
}

// A null config means access has not been checked, and the caller is marked unproven. With a
// config, a refused caller gets its answer before the body is read. The read verdict carries a
// ready 413 for a body over the limit.
http::HeadVerdict head_verdict(const http::Request& head, const RemoteApiConfig* config) {
    const unsigned version = head.version();
    if (config)
        if (auto refused = check_access(head, *config))
            return http::HeadVerdict::refuse(refusal_response(version, *refused));
    return http::HeadVerdict::read(body_limit_of(head.method(), head.target()),
                                   json_error_response(version, http::Status::payload_too_large, "request body too large"),
                                   config ? http::Caller::proven : http::Caller::unproven);
}

// The status copies the player state under its short lock and a 404 reads nothing; every
// other route runs statements on stats.db.
bool answers_without_waiting(Route route) { return route == Route::status || route == Route::unknown; }

}  // namespace

void remote_api_head_check(const http::Request& head, const RemoteApiContext& ctx, http::HeadDecision decide) {
    // A request without a body costs nothing to read: the router judges it.
    if (head.method() == beast_http::verb::options || !declares_body(head)) return decide(head_verdict(head, nullptr));
    // With the copy in memory the decision is made on the calling thread.
    if (auto config = cached_remote_api_config(*ctx.settings)) return decide(head_verdict(head, &*config));
    // The token may have to come from the credential store.
    auto copy = std::make_shared<const http::Request>(head);
    // The task can run after this call has returned, so it owns a copy of the head and a share of
    // the settings store instead of references to either.
    Runtime::instance().spawn_blocking([copy, settings = ctx.settings, decide = std::move(decide)] {
        try {
            const auto config = load_remote_api_config(*settings);
            decide(head_verdict(*copy, &config));
        } catch (const std::exception& e) {
            // The reason goes to the log only; the client gets a 500 with an empty body, and its
            // request body is not read.
            log_request_error(e.what());
            decide(http::HeadVerdict::refuse(http::Response{http::Status::internal_server_error, copy->version()}));
        }
    });
}

namespace {

// Steps 3-10 with the configuration already known.
void answer_admitted_or_refused(http::Request&& request, const http::Exchange& exchange, const RemoteApiContext& ctx,
                                const RemoteApiConfig& config) {
    const unsigned version = request.version();
    // Checked again even after the head check, because requests without a body pass that one
    // unproven, and the configuration may have changed while a body was being read.
    if (auto refused = check_access(request, config))
        return exchange.respond(refusal_response(version, *refused));
    // Comes after the access check and before routing, so a caller without a valid token gets 503
    // or 401 even for a path that does not exist.
    exchange.authenticated();

    const std::string url(request.target());
    std::vector<RatingChange> changes;
    std::optional<ApiResult> result;
    // Marks the routes whose success must be announced to the statistics callback; a new writing
    // route has to set it too.
    bool writes = false;
    switch (match_route(request.method(), path_of(url))) {
        case Route::status:
            result = handle_get_status(ctx);
            break;
        case Route::track_stats: {
            auto track = query_param(url, "path");
            result = track ? handle_get_track_stats(ctx, *track) : ApiResult(bad_request("missing 'path'"));
            break;
        }
        case Route::sync_tags:
            result = handle_sync_track_tags(*ctx.stats, query_param(url, "since"));
            break;
        case Route::sync_stats:
            result = handle_sync_track_stats(*ctx.stats, query_param(url, "since"));
            break;
        case Route::rating:
            writes = true;
            result = handle_put_rating(ctx, request.body(), changes);
            break;
        case Route::thumb:
            writes = true;
            result = handle_put_thumb(ctx, request.body());
            break;
        case Route::tag:
            writes = true;
            result = handle_put_tag(ctx, request.body());
            break;
        case Route::push:
            writes = true;
            result = handle_sync_push(*ctx.stats, request.body(), changes);
            break;
        // A PUT to the status path gets 405 with "GET, HEAD" in Allow, and a path outside the
        // table gets 404. Both answer and return here, because no result is set and the code after
        // the switch dereferences it.
        case Route::unknown: {
            const auto allow = allowed_methods(path_of(url));
            if (allow.empty())
                return exchange.respond(json_error_response(version, http::Status::not_found, "endpoint not found"));
            auto res = json_error_response(version, http::Status::method_not_allowed, "method not allowed");
            res.set(beast_http::field::allow, allow);
            return exchange.respond(std::move(res));
        }
    }

    // An error returns before the callback, so failed writes are not announced.
    if (auto* error = std::get_if<ApiError>(&*result))
        return exchange.respond(json_error_response(version, error->status, error->message));
    // Thumb and tag writes leave the list empty, yet the callback still runs, since other
    // statistics have changed.
    if (writes && ctx.on_stats_changed) ctx.on_stats_changed(changes);
    exchange.respond(json_response(version, std::get<sorted_json>(*result)));
}

}  // namespace

void route_remote_api_request(http::Request&& request, const http::Exchange& exchange, const RemoteApiContext& ctx) {
    // Answered before the configuration is loaded, so a preflight succeeds even while the API is
    // disabled.
    if (request.method() == beast_http::verb::options) return exchange.respond(preflight(request.version()));
    answer_admitted_or_refused(std::move(request), exchange, ctx, load_remote_api_config(*ctx.settings));
}

bool route_remote_api_request_at_once(http::Request& request, const http::Exchange& exchange,
                                      const RemoteApiContext& ctx) {
    if (request.method() == beast_http::verb::options) {
        exchange.respond(preflight(request.version()));
        return true;
    }
    auto config = cached_remote_api_config(*ctx.settings);
    // Without a current copy, loading might block, so the request goes back to the caller to be
    // moved to another thread.
    if (!config) return false;
    // False only for an admitted caller whose route needs statements. A statistics request with a
    // wrong token is refused right here, while the same request with the right token is passed on.
    if (!answers_without_waiting(match_route(request.method(), path_of(request.target()))) &&
        !check_access(request, *config))
        return false;
    // The request is moved only at this point, past every return of false, which is what lets the
    // caller reuse it after one.
    answer_admitted_or_refused(std::move(request), exchange, ctx, *config);
    return true;
}

// Both callbacks share one constant context, which lives as long as either of them is held.
// Install it again to change it.
void set_remote_api_context(HttpStreamServer& server, RemoteApiContext context) {
    auto ctx = std::make_shared<const RemoteApiContext>(std::move(context));
    server.routes.remote_api_head->set(
        [ctx](const http::Request& head, const boost::asio::ip::address&, bool, http::HeadDecision decide) {
            remote_api_head_check(head, *ctx, std::move(decide));
        });
    // The credential store and the statistics statements may take a while: a request that
    // needs either runs on the blocking pool, never on the server's own threads.
    server.set_remote_api_handler([ctx](http::Request&& request, http::Exchange exchange) {
        // Read before the request is moved away, because the error answers here and in the task
        // still need it.
        const unsigned version = request.version();
        try {
            if (route_remote_api_request_at_once(request, exchange, *ctx)) return;
        } catch (const std::exception& e) {
            log_request_error(e.what());
            return exchange.respond(http::Response{http::Status::internal_server_error, version});
        }
        // Reached only when the request was not answered above. The shared pointer lets the task,
        // whose captures are constant, still move the request out.
        auto shared = std::make_shared<http::Request>(std::move(request));
        Runtime::instance().spawn_blocking([ctx, shared, exchange, version] {
            try {
                route_remote_api_request(std::move(*shared), exchange, *ctx);
            } catch (const std::exception& e) {
                // Without this catch a failed load or an exception from a handler would leave the
                // client without an answer from this task.
                log_request_error(e.what());
                exchange.respond(http::Response{http::Status::internal_server_error, version});
            }
        });
    });
}

}  // namespace mavelin::server
