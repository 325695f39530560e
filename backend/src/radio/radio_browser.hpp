#pragma once
// The Radio Browser directory: its station record, the strict decoder of its station
// lists, and the one request every directory call goes through. The server is the
// program's one directory host (net/service_hosts), never a mirror list.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

namespace mavelin::radio {

// One station as the directory lists it; only these 21 of its keys are kept, carried as
// decoded (nothing is trimmed, checked or filled in).
struct RadioBrowserStation {
    std::string name;
    std::string url;
    std::optional<std::string> url_resolved;
    std::optional<std::string> homepage;
    std::optional<std::string> favicon;
    std::optional<std::string> tags;
    std::optional<std::string> country;
    std::optional<std::string> countrycode;
    std::optional<std::string> state;
    std::optional<std::string> language;
    std::optional<std::string> languagecodes;
    std::int32_t bitrate = 0;
    std::optional<std::string> codec;
    std::int32_t votes = 0;
    std::int32_t lastcheckok = 0;
    std::int32_t clickcount = 0;
    std::optional<std::string> clicktimestamp;
    std::optional<std::int32_t> ssl_error;
    std::optional<double> geo_lat;
    std::optional<double> geo_long;
    std::optional<bool> has_extended_info;

    bool operator==(const RadioBrowserStation&) const = default;
};

// All 21 keys in declaration order; absent values and non-finite coordinates as null.
void to_json(json& j, const RadioBrowserStation& s);

// A directory answer body: one JSON array of station objects (or arrays of exactly 21
// values). Any fault (a missing required key, a quoted or fractional integer, a duplicate
// key, trailing text) fails the whole list. Throws mavelin::Error with the reason.
std::vector<RadioBrowserStation> decode_station_list(std::string_view body);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The directory host's address with `path` and the pairs, form-urlencoded, in order.
std::string directory_url(std::string_view path, const QueryPairs& query);

// Why a station list request failed; `text` is the client's (or the decoder's) wording.
// `unreachable`: a transport failure in which no server was reached at all (one that took
// the connection and then kept silent was reached).
struct DirectoryFailure : mavelin::Error {
    enum class Kind { Transport, Status, Decode };
    DirectoryFailure(Kind k, std::string text, bool unreachable = false, long status = 0)
        : mavelin::Error(std::move(text)), kind(k), unreachable(unreachable), status(status) {}
    Kind kind;
    bool unreachable;
    long status;  // of a refusal (Kind::Status)
};

inline constexpr const char* kDirectoryOfflineText = "Keine Verbindung zum Radio-Verzeichnis — offline?";
inline constexpr const char* kDirectorySilentText = "Radio-Verzeichnis antwortet nicht";

// The failure as the user reads it: kDirectoryOfflineText when nothing was reached,
// kDirectorySilentText when the server took the connection and gave no answer,
// "Radio Browser Fehler: <status>" for a refusal and "Radio Browser Antwort ungültig: …"
// for an answer that does not decode.
std::string directory_failure_text(const DirectoryFailure& f);

// Which final statuses fail the request: the search refuses every status outside 2xx;
// the resolution and the count refresh only 400 to 599.
enum class StatusRule { Only2xx, Refuse4xx5xx };

// Answers above this size are refused as a decode failure: the directory's largest
// pages are far smaller, and memory must not follow a hostile server.
inline constexpr std::size_t kMaxDirectoryBody = 8u << 20;

// One GET of the directory; blocks on the network. Throws DirectoryFailure.
std::vector<RadioBrowserStation> request_station_list(const net::HttpClient& client, std::string_view path,
                                                      const QueryPairs& query, StatusRule rule);

}  // namespace mavelin::radio
