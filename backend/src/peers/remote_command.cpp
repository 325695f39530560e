/*
 * Converts remote commands between the variant and their JSON form, and checks their values.
 * Reading goes from text through parse_strict to a JSON value, then by the "cmd" tag to one
 * alternative whose fields are decoded by type. Decoding throws on a wrong shape, while ranges and
 * permitted words are left to validate_remote_command, which a caller must run as a separate step.
 * Both directions share one tag table, so they agree on the names.
 */
#include "peers/remote_command.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/json_decode.hpp"

namespace mavelin::peers {

namespace {

// The position of a tag is its alternative's index in RemoteCommand, and the switch in
// remote_command_from_json counts the same way. A new command needs the same place in all three:
// "seek" is entry 5, alternative 5 and case 5.
constexpr std::array<std::string_view, 12> kTags{"toggle", "play",    "pause",   "next",   "prev",       "seek",
                                                 "volume", "shuffle", "repeat",  "rate",   "play_index", "play_paths"};

// Reads one mandatory field. An absent key and a value that does not decode as T both throw, so no
// command is built with a default in place of a missing field.
template <class T>
T field(const json& v, std::string_view key) {
    auto it = v.find(key);
    if (it == v.end()) throw Error(fmt::format("missing field `{}`", key));
    T out{};
    if (auto e = decode_value(*it, out)) throw Error(*e);
    return out;
}

}  // namespace

json remote_command_json(const RemoteCommand& command) {
    json j = json::object();
    j["cmd"] = std::string(kTags[command.index()]);
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            // The alternatives without fields, and any without a branch here, match nothing and
            // are written as "cmd" alone.
            if constexpr (std::is_same_v<T, remote::Seek>) j["position"] = c.position;
            else if constexpr (std::is_same_v<T, remote::Volume>) j["volume"] = c.volume;
            else if constexpr (std::is_same_v<T, remote::Shuffle>) j["on"] = c.on;
            else if constexpr (std::is_same_v<T, remote::Repeat>) j["mode"] = c.mode;
            else if constexpr (std::is_same_v<T, remote::Rate>) {
                j["path"] = c.path;
                j["stars"] = c.stars;
            } else if constexpr (std::is_same_v<T, remote::PlayIndex>) j["index"] = c.index;
            else if constexpr (std::is_same_v<T, remote::PlayPaths>) {
                j["paths"] = c.paths;
                j["mode"] = c.mode;
            }
        },
        command);
    return j;
}

std::string serialize_remote_command(const RemoteCommand& command) { return dump(remote_command_json(command)); }

RemoteCommand remote_command_from_json(const json& v) {
    // Checked first because the lookups below expect an object. Keys that the chosen command does
    // not use are ignored.
    if (!v.is_object())
        throw Error(fmt::format("invalid type: {}, expected internally tagged enum RemoteCommand", describe_json(v)));
    auto it = v.find("cmd");
    if (it == v.end()) throw Error("missing field `cmd`");
    if (!it->is_string()) throw Error(fmt::format("invalid type: {}, expected variant identifier", describe_json(*it)));
    const auto tag = it->get<std::string>();
    // A linear search that ends at the table's size, 12, when no tag matches; the comparison is
    // exact, so "Play" is unknown.
    std::size_t index = 0;
    while (index < kTags.size() && kTags[index] != tag) ++index;
    if (index == kTags.size()) {
        std::string list;
        // The first name opens with a backtick, later ones with a comma before it, giving
        // `toggle`, `play`, `pause` and so on.
        for (auto t : kTags) list += (list.empty() ? "`" : ", `") + std::string(t) + "`";
        throw Error(fmt::format("unknown variant `{}`, expected one of {}", tag, list));
    }
    switch (index) {
        case 0: return remote::Toggle{};
        case 1: return remote::Play{};
        case 2: return remote::Pause{};
        case 3: return remote::Next{};
        case 4: return remote::Prev{};
        case 5: return remote::Seek{field<double>(v, "position")};
        case 6: return remote::Volume{field<double>(v, "volume")};
        case 7: return remote::Shuffle{field<bool>(v, "on")};
        case 8: return remote::Repeat{field<std::string>(v, "mode")};
        case 9: {
            // Read before the stars, so a rating that lacks both fields reports the missing path.
            auto path = field<std::string>(v, "path");
            return remote::Rate{std::move(path), field<std::uint8_t>(v, "stars")};
        }
        case 10: return remote::PlayIndex{field<std::int64_t>(v, "index")};
        // Only index 11, "play_paths", arrives here, as an unknown tag has already thrown.
        default: {
            auto paths = field<std::vector<std::string>>(v, "paths");
            return remote::PlayPaths{std::move(paths), field<std::string>(v, "mode")};
        }
    }
}

RemoteCommand deserialize_remote_command(std::string_view text) {
    json v;
    try {
        v = parse_strict(text);
    } catch (const Error& e) {
        // Only the parser's message loses its reader prefix; errors from decoding the fields are
        // thrown outside this try and pass unchanged.
        throw Error(strip_json_reader_prefix(e.what()));
    }
    return remote_command_from_json(v);
}

// Commands without a branch, such as Shuffle, carry nothing to check and pass.
std::optional<std::string> validate_remote_command(const RemoteCommand& command) {
    return std::visit(
        [](const auto& c) -> std::optional<std::string> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, remote::Seek>) {
                // NaN compares false with every bound and would pass the range test alone, so
                // finiteness is tested as well. The same holds for the volume, where 0 and 1
                // themselves are valid.
                if (!std::isfinite(c.position) || c.position < 0) return "ungültige Position";
            } else if constexpr (std::is_same_v<T, remote::Volume>) {
                if (!std::isfinite(c.volume) || c.volume < 0 || c.volume > 1) return "ungültige Lautstärke";
            } else if constexpr (std::is_same_v<T, remote::Repeat>) {
                if (c.mode != "none" && c.mode != "one" && c.mode != "all") return "ungültiger Wiederholmodus";
            } else if constexpr (std::is_same_v<T, remote::Rate>) {
                if (c.path.empty() || c.stars > 5) return "ungültige Bewertung";
            } else if constexpr (std::is_same_v<T, remote::PlayIndex>) {
                if (c.index < 0) return "ungültige Position in der Liste";
            } else if constexpr (std::is_same_v<T, remote::PlayPaths>) {
                if (c.paths.empty() || c.paths.size() > 5000) return "keine oder zu viele Titel";
                if (c.mode != "next" && c.mode != "append" && c.mode != "replace") return "ungültiger Modus";
            }
            return std::nullopt;
        },
        command);
}

}  // namespace mavelin::peers
