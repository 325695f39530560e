#pragma once
// The Remote API v1 for companion clients under "/api/v1/": player status, one track's
// statistics, ratings, thumbs and tags, and the sync pages and push (remote_api_sync.hpp).
// Every answer is compact JSON whose object keys come out in ascending byte order at
// every level. The router reaches it only for loopback peers (the TLS front).
//
// Threads: a request that needs no statement (the preflight, a refusal, the status, an
// unknown endpoint) is answered on the server's own thread while the configuration's
// in-memory copy is current (remote_api_config.hpp); every other request runs on a
// blocking-pool thread of its own, where the statistics store's lock serialises the
// statements. Every write of the configuration or the token drops that copy, so a switch
// or a new token counts from the next request.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/json_decode.hpp"
#include "http/server.hpp"

namespace mavelin::stats {
class StatsDatabase;
}
namespace mavelin::library {
class LibraryDatabase;
}
namespace mavelin::settings {
class SettingsDatabase;
}
namespace mavelin::audio {
class AudioController;
}
namespace mavelin::peers {
class RemoteStateHub;
}

namespace mavelin::server {

class HttpStreamServer;

// A rating one request changed: (track path, rating 0..5).
using RatingChange = std::pair<std::string, std::uint8_t>;

struct RemoteApiContext {
    std::shared_ptr<stats::StatsDatabase> stats;
    std::shared_ptr<library::LibraryDatabase> library;
    std::shared_ptr<settings::SettingsDatabase> settings;
    std::shared_ptr<audio::AudioController> player;  // null: the status of a player that never ran
    // What the playing page published: the volume heard while the engine is muted for a
    // network target. Null: the engine's volume alone.
    std::shared_ptr<peers::RemoteStateHub> published;
    // Told the ratings a successful write changed (possibly none), before the answer goes.
    std::function<void(const std::vector<RatingChange>&)> on_stats_changed;
};

// The poison text of the Remote API's own statements on stats.db.
inline constexpr const char* kRemoteDbLockPoisoned = "DB-Lock: poisoned lock: another task failed inside";
// Runs f on the statistics store under that poison text (a template only because the
// store's class is declared, not defined, here).
template <class Db, class F>
auto remote_locked(const Db& db, F&& f) {
    return db.locked(std::forward<F>(f), kRemoteDbLockPoisoned);
}
// The longest body the push route reads; a longer declared one gets 413 before it is read.
inline constexpr std::size_t kRemoteApiBodyLimit = 40u * 1024 * 1024;
// The same for the routes that write one rating, thumb or tag.
inline constexpr std::size_t kRemoteApiWriteBodyLimit = 64u * 1024;

// Installs the router and its head check into a running HTTP server's slots.
void set_remote_api_context(HttpStreamServer& server, RemoteApiContext context);

// A status with the error text, or a JSON value to answer 200 with.
struct ApiError {
    http::Status status;
    std::string message;
};
using ApiResult = std::variant<sorted_json, ApiError>;

// The whole route table for one request (config, preflight, switch, token, routes).
// Answers through `exchange` in every case.
void route_remote_api_request(http::Request&& request, const http::Exchange& exchange, const RemoteApiContext& ctx);

// The part of the route table that waits for nothing, for the server's own thread: true
// when the request has been answered (the preflight always; with the configuration's copy
// current, a refusal, the status and an unknown endpoint), false when it must go to
// route_remote_api_request on a thread that may block, the request left untouched.
bool route_remote_api_request_at_once(http::Request& request, const http::Exchange& exchange,
                                      const RemoteApiContext& ctx);

// Decides on a request whose body has not been read yet: a body only for a caller the
// router would admit (else its 503/401), and no larger than the route takes (else 413).
// Decides at once unless the configuration must be read, which happens on the blocking pool.
void remote_api_head_check(const http::Request& head, const RemoteApiContext& ctx, http::HeadDecision decide);

// The token from "Authorization: Bearer <token>" (the first such header; the scheme in any
// letter case), else from the first non-empty, UTF-8 "token" query value; none otherwise.
std::optional<std::string> bearer_token_from_request(const http::Request& request);

// What a 401 of the LAN server's token-checked APIs names as the way to sign in.
inline constexpr const char* kBearerChallenge = R"(Bearer realm="mavelin")";

// 200 with the value; and a status with {"error": message}. Both carry Content-Type
// "application/json; charset=utf-8" and "Access-Control-Allow-Origin: *".
http::Response json_response(unsigned version, const sorted_json& value);
http::Response json_error_response(unsigned version, http::Status status, std::string_view message);

// The request body records, decoded strictly (duplicate keys refused, integers range
// checked, an array of the values in field order accepted). Throw mavelin::Error with the
// reader's message.
struct PutRatingBody {
    std::string path;
    std::uint8_t rating = 0;
};
struct PutThumbBody {
    std::string path;
    std::string thumb;
    std::optional<std::string> note;
};
struct PutTagBody {
    std::string path;
    std::string tag;
    std::string op;
};
PutRatingBody decode_put_rating(std::string_view body);
PutThumbBody decode_put_thumb(std::string_view body);
PutTagBody decode_put_tag(std::string_view body);

// One field of a body record: by name from an object (absent: the default when optional),
// by position from an array. Throws mavelin::Error naming the field.
template <class T>
void read_body_field(const json& record, std::size_t index, const char* key, T& out, bool required) {
    const json* value = nullptr;
    if (record.is_array()) {
        if (index < record.size()) value = &record[index];
    } else if (auto it = record.find(key); it != record.end()) {
        value = &*it;
    }
    if (!value) {
        if (required) throw Error(std::string("missing field `") + key + "`");
        return;
    }
    if (auto e = decode_value(*value, out)) throw Error(std::string(key) + ": " + *e);
}

// Throws unless the value can hold a record (an object or an array).
void expect_record(const json& value, const char* record_name);

}  // namespace mavelin::server
