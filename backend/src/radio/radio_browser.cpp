/*
 * Fetches station lists from the directory and turns them into records, refusing a whole list over
 * one bad value. request_station_list builds the address, gathers the body through two callbacks
 * and passes it to the decoder, which walks each station by a key table whose positions also
 * select the record's member. Transport, status and decoding faults are rethrown as one failure
 * type with a kind. directory_failure_text turns that kind into the user's wording, and to_json
 * writes records back under the same keys.
 */
#include "radio/radio_browser.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "net/service_hosts.hpp"

namespace mavelin::radio {

namespace {

// The kind decides both which JSON values a key accepts and whether it may be missing: Text and
// Int are required and refuse null, the Opt kinds take null or absence as empty.
enum class Field { Text, OptText, Int, OptInt, OptFloat, OptBool };

struct KeySpec {
    std::string_view key;
    Field kind;
};

// The position is shared with the switch in with_field, with the array form of a station and with
// the coordinate test in decode_field. A key moved or inserted here must be moved in all of them.
constexpr std::array<KeySpec, 21> kKeys{{
    {"name", Field::Text},           {"url", Field::Text},
    {"url_resolved", Field::OptText}, {"homepage", Field::OptText},
    {"favicon", Field::OptText},      {"tags", Field::OptText},
    {"country", Field::OptText},      {"countrycode", Field::OptText},
    {"state", Field::OptText},        {"language", Field::OptText},
    {"languagecodes", Field::OptText}, {"bitrate", Field::Int},
    {"codec", Field::OptText},        {"votes", Field::Int},
    {"lastcheckok", Field::Int},      {"clickcount", Field::Int},
    {"clicktimestamp", Field::OptText}, {"ssl_error", Field::OptInt},
    {"geo_lat", Field::OptFloat},     {"geo_long", Field::OptFloat},
    {"has_extended_info", Field::OptBool},
}};

// Field i of the record, by declaration order.
template <class F>
void with_field(RadioBrowserStation& s, std::size_t i, F&& f) {
    // Every case is compiled for each callback, so `f` must accept every member type. That is why
    // the callers test the type with if constexpr.
    switch (i) {
        case 0: return f(s.name);
        case 1: return f(s.url);
        case 2: return f(s.url_resolved);
        case 3: return f(s.homepage);
        case 4: return f(s.favicon);
        case 5: return f(s.tags);
        case 6: return f(s.country);
        case 7: return f(s.countrycode);
        case 8: return f(s.state);
        case 9: return f(s.language);
        case 10: return f(s.languagecodes);
        case 11: return f(s.bitrate);
        case 12: return f(s.codec);
        case 13: return f(s.votes);
        case 14: return f(s.lastcheckok);
        case 15: return f(s.clickcount);
        case 16: return f(s.clicktimestamp);
        case 17: return f(s.ssl_error);
        case 18: return f(s.geo_lat);
        case 19: return f(s.geo_long);
        default: return f(s.has_extended_info);
    }
}

// The exception leaves the decoder through every level, and request_station_list reports it as a
// Decode failure. The text names the key, as in "invalid value for `votes`: out of range".
[[noreturn]] void refuse(std::string_view key, std::string_view what) {
    throw Error(fmt::format("invalid value for `{}`: {}", key, what));
}

std::int32_t as_i32(const json& v, std::string_view key) {
    // Only a number written without fraction or exponent: the reader keeps those integral.
    if (!v.is_number_integer()) refuse(key, "expected a whole number");
    // The JSON library keeps non-negative integers as unsigned. Comparing them as such stops a
    // value above the signed 64-bit range from wrapping to a negative one: 2147483647 passes,
    // 2147483648 is refused.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) refuse(key, "out of range");
        return static_cast<std::int32_t>(u);
    }
    auto n = v.get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
        refuse(key, "out of range");
    return static_cast<std::int32_t>(n);
}

void decode_field(RadioBrowserStation& s, std::size_t i, const json& v) {
    const auto& entry = kKeys[i];
    switch (entry.kind) {
        case Field::Text:
            if (!v.is_string()) refuse(entry.key, "expected a string");
            with_field(s, i, [&](auto& f) {
                // The test is resolved at compile time. If the table's kind and the member's type
                // disagreed, the assignment would be dropped without an error, so the two must be
                // kept in step.
                if constexpr (std::is_same_v<std::decay_t<decltype(f)>, std::string>) f = v.get<std::string>();
            });
            return;
        case Field::OptText:
            if (!v.is_null() && !v.is_string()) refuse(entry.key, "expected a string or null");
            with_field(s, i, [&](auto& f) {
                if constexpr (std::is_same_v<std::decay_t<decltype(f)>, std::optional<std::string>>) {
                    if (v.is_null()) f.reset();
                    else f = v.get<std::string>();
                }
            });
            return;
        case Field::Int:
            with_field(s, i, [&](auto& f) {
                if constexpr (std::is_same_v<std::decay_t<decltype(f)>, std::int32_t>) f = as_i32(v, entry.key);
            });
            return;
        case Field::OptInt:
            // ssl_error is the one key of this kind and is written directly; a second OptInt key
            // would need a choice by position here.
            if (v.is_null()) s.ssl_error.reset();
            else s.ssl_error = as_i32(v, entry.key);
            return;
        case Field::OptFloat: {
            // Whole numbers are accepted too: 52 is stored as 52.0. Position 18 is the latitude,
            // and the other key of this kind is the longitude.
            if (!v.is_null() && !v.is_number()) refuse(entry.key, "expected a number or null");
            std::optional<double> d;
            if (!v.is_null()) d = v.get<double>();
            (i == 18 ? s.geo_lat : s.geo_long) = d;
            return;
        }
        case Field::OptBool:
            if (!v.is_null() && !v.is_boolean()) refuse(entry.key, "expected a boolean or null");
            if (v.is_null()) s.has_extended_info.reset();
            else s.has_extended_info = v.get<bool>();
            return;
    }
}

RadioBrowserStation decode_station(const json& v) {
    RadioBrowserStation s;
    // Needed for the object form only. The array form has a value for each key once its length
    // matches.
    std::array<bool, kKeys.size()> seen{};
    if (v.is_array()) {
        if (v.size() != kKeys.size())
            throw Error(fmt::format("invalid length {}, expected a station of {} values", v.size(), kKeys.size()));
        for (std::size_t i = 0; i < kKeys.size(); ++i) decode_field(s, i, v[i]);
        return s;
    }
    if (!v.is_object()) throw Error("invalid type: expected a station object");
    // The strict reader has already refused duplicate keys.
    for (auto it = v.begin(); it != v.end(); ++it) {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            // A key that matches no entry runs through the table and is ignored, so extra keys in
            // the directory's answer do no harm.
            if (kKeys[i].key != it.key()) continue;
            decode_field(s, i, it.value());
            seen[i] = true;
            break;
        }
    }
    // Without this check a missing `votes` would pass as the record's default 0. Missing optional
    // keys simply stay empty.
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (!seen[i] && (kKeys[i].kind == Field::Text || kKeys[i].kind == Field::Int))
            throw Error(fmt::format("missing field `{}`", kKeys[i].key));
    return s;
}

}  // namespace

void to_json(json& j, const RadioBrowserStation& s) {
    auto finite = [](const std::optional<double>& d) -> json {
        if (!d || !std::isfinite(*d)) return nullptr;
        return *d;
    };
    j = json::object();
    j["name"] = s.name;
    j["url"] = s.url;
    j["url_resolved"] = s.url_resolved;
    j["homepage"] = s.homepage;
    j["favicon"] = s.favicon;
    j["tags"] = s.tags;
    j["country"] = s.country;
    j["countrycode"] = s.countrycode;
    j["state"] = s.state;
    j["language"] = s.language;
    j["languagecodes"] = s.languagecodes;
    j["bitrate"] = s.bitrate;
    j["codec"] = s.codec;
    j["votes"] = s.votes;
    j["lastcheckok"] = s.lastcheckok;
    j["clickcount"] = s.clickcount;
    j["clicktimestamp"] = s.clicktimestamp;
    j["ssl_error"] = s.ssl_error;
    j["geo_lat"] = finite(s.geo_lat);
    j["geo_long"] = finite(s.geo_long);
    j["has_extended_info"] = s.has_extended_info;
}

std::vector<RadioBrowserStation> decode_station_list(std::string_view body) {
    const json top = parse_strict(body);
    if (!top.is_array()) throw Error("invalid type: expected a list of stations");
    std::vector<RadioBrowserStation> out;
    out.reserve(top.size());
    for (const auto& element : top) out.push_back(decode_station(element));
    return out;
}

std::string directory_url(std::string_view path, const QueryPairs& query) {
    // `path` is appended as given, so its leading slash comes from the caller. The pairs name=x
    // and limit=1 add "?name=x&limit=1"; without pairs there is no question mark.
    std::string url = net::service_base(net::Service::RadioBrowser);
    url += path;
    if (!query.empty()) url += "?" + net::form_encode(query);
    return url;
}

std::string directory_failure_text(const DirectoryFailure& f) {
    // Decode leaves the switch for the return at the end, which also gives the function a value on
    // every path.
    switch (f.kind) {
        case DirectoryFailure::Kind::Transport:
            return f.unreachable ? kDirectoryOfflineText : kDirectorySilentText;
        case DirectoryFailure::Kind::Status:
            return std::string("Radio Browser Fehler: ") + f.what();
        case DirectoryFailure::Kind::Decode:
            break;
    }
    return std::string("Radio Browser Antwort ungültig: ") + f.what();
}

std::vector<RadioBrowserStation> request_station_list(const net::HttpClient& client, std::string_view path,
                                                      const QueryPairs& query, StatusRule rule) {
    net::Request request;
    request.url = directory_url(path, query);
    // The rules differ outside 2xx and 400 to 599: a final 304 is refused under Only2xx, while
    // under Refuse4xx5xx its body goes on to the decoder.
    auto refused = [rule](long status) {
        return rule == StatusRule::Only2xx ? (status < 200 || status > 299) : (status >= 400 && status <= 599);
    };
    // Stays empty until a response head arrives, which is how the handler below tells a failed
    // connection from an answer that broke off.
    std::optional<long> head_status;
    bool too_large = false;
    std::string body;
    try {
        client.send(
            request,
            [&](const net::Response& head) {
                head_status = head.status;
                return !refused(head.status);  // a refused answer's body is not read
            },
            [&](std::string_view chunk) {
                // Tested before appending, so the collected body never exceeds the limit; exactly
                // 8388608 bytes still pass.
                if (body.size() + chunk.size() > kMaxDirectoryBody) {
                    too_large = true;
                    return false;
                }
                body.append(chunk);
                return true;
            });
    } catch (const net::HttpError& e) {
        // Comes first because the exception may then merely reflect the stop requested by the body
        // callback, and its text would hide the real reason.
        if (too_large)
            throw DirectoryFailure(DirectoryFailure::Kind::Decode, "response body is larger than 8 MiB");
        if (head_status && refused(*head_status))
            throw DirectoryFailure(DirectoryFailure::Kind::Status, net::status_description(*head_status), false, *head_status);
        // The head was accepted but the transfer failed afterwards. This counts as Decode, so
        // refresh_radio_listener_counts goes on to the next name instead of stopping as it does
        // for Transport.
        if (head_status) throw DirectoryFailure(DirectoryFailure::Kind::Decode, e.what());
        // A server that accepted the connection and stayed silent was reached, so it is not marked
        // unreachable and gets the "antwortet nicht" text.
        throw DirectoryFailure(DirectoryFailure::Kind::Transport, e.what(), e.unreachable() && !e.silent());
    }
    // Covers a refused head when send returns normally. Otherwise the unread, empty body would go
    // to the decoder and the refusal would be reported as a malformed answer.
    if (head_status && refused(*head_status))
        throw DirectoryFailure(DirectoryFailure::Kind::Status, net::status_description(*head_status), false, *head_status);
    try {
        return decode_station_list(body);
    } catch (const mavelin::Error& e) {
        // Rewrapped with the decoder's reason kept, so callers can handle a bad answer in the same
        // catch as a refusal or a lost connection.
        throw DirectoryFailure(DirectoryFailure::Kind::Decode, e.what());
    }
}

}  // namespace mavelin::radio
