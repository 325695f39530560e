/*
 * Turns the three track records into JSON and back. For writing, one template per record fills
 * either JSON type. For reading, each record's reader hands read_record its key names, the
 * required flags and a setter that picks the member by index, so names and switch must agree.
 * Failures travel as the local Failure until the public functions turn them into an Error or a
 * failed Result. Text is first parsed with a callback that notes repeated keys, which the parsed
 * value no longer shows, and then takes the same path as a ready value.
 */
#include "core/path_argument.hpp"
#include "audio/track_metadata.hpp"

#include <set>

#include <fmt/format.h>

#include "core/json_decode.hpp"

namespace mavelin::audio {

namespace {

// A template, so that one member list serves both JSON types; the order of the assignments is the
// order of the keys in the text form.
template <class J>
void put_replaygain(J& j, const ReplayGainInfo& v) {
    j = J::object();
    j["track_gain"] = v.track_gain;
    j["track_peak"] = v.track_peak;
    j["album_gain"] = v.album_gain;
    j["album_peak"] = v.album_peak;
    j["from_tags"] = v.from_tags;
}

template <class J>
void put_track(J& j, const TrackMetadata& v) {
    j = J::object();
    j["path"] = v.path;
    j["title"] = v.title;
    j["artist"] = v.artist;
    j["album"] = v.album;
    j["duration"] = v.duration;
    j["bitrate"] = v.bitrate;
    j["sample_rate"] = v.sample_rate;
    j["channels"] = v.channels;
    if (v.replaygain) {
        J rg;
        put_replaygain(rg, *v.replaygain);
        j["replaygain"] = std::move(rg);
    } else {
        j["replaygain"] = nullptr;
    }
    j["year"] = v.year;
    j["genre"] = v.genre;
    j["track_number"] = v.track_number;
    j["track_total"] = v.track_total;
    j["disc_number"] = v.disc_number;
    j["disc_total"] = v.disc_total;
    j["album_artist"] = v.album_artist;
    j["composer"] = v.composer;
    j["comment"] = v.comment;
    j["file_size"] = v.file_size;
}

template <class J>
void put_art(J& j, const AlbumArt& v) {
    j = J::object();
    j["data"] = v.data;
    j["mime_type"] = v.mime_type;
}

// Decoding: one step per member, by key or by position, with the member's own type.
struct Failure {
    std::string text;
};

// decode_value hands back an error text or nothing; a text is thrown, so reading stops at the
// first member that does not decode.
template <class T>
void convert(const json& v, T& out) {
    if (auto e = decode_value(v, out)) throw Failure{*e};
}

ReplayGainInfo read_replaygain(const json& j);

// Being no template, this overload wins over the one above for the nested record: null clears it,
// and another value must decode as a full ReplayGainInfo.
void convert(const json& v, std::optional<ReplayGainInfo>& out) {
    if (v.is_null()) {
        out.reset();
        return;
    }
    out = read_replaygain(v);
}

// Walks an object's members in order (unknown keys skipped, a repeated key refused) or
// an array's elements (exactly `names.size()` of them); `set(index, value)` converts.
template <class Set>
void read_record(const json& j, const char* type, const std::vector<const char*>& names,
                 const std::vector<bool>& required, Set&& set) {
    const std::size_t count = names.size();
    if (j.is_array()) {
        // For ReplayGainInfo count is 5: an array of 4 stops here, one of 6 at the next check.
        if (j.size() < count)
            throw Failure{fmt::format("invalid length {}, expected struct {} with {} elements", j.size(), type, count)};
        if (j.size() > count)
            throw Failure{fmt::format("invalid length {}, expected fewer elements in array", j.size())};
        for (std::size_t i = 0; i < count; ++i) set(i, j[i]);
        return;
    }
    if (!j.is_object())
        throw Failure{fmt::format("invalid type: {}, expected struct {}", describe_json(j), type)};
    std::vector<bool> seen(count, false);
    for (auto it = j.begin(); it != j.end(); ++it) {
        for (std::size_t i = 0; i < count; ++i) {
            if (it.key() != names[i]) continue;
            if (seen[i]) throw Failure{fmt::format("duplicate field `{}`", names[i])};
            seen[i] = true;
            set(i, it.value());
            break;
        }
    }
    // A member that is not required and did not come keeps the value it had in the fresh record,
    // such as an empty optional.
    for (std::size_t i = 0; i < count; ++i)
        if (required[i] && !seen[i]) throw Failure{fmt::format("missing field `{}`", names[i])};
}

ReplayGainInfo read_replaygain(const json& j) {
    ReplayGainInfo v;
    // The index into names is what the switch below receives, so the names, the required flags and
    // the cases must change together; the default takes the last one, index 4.
    static const std::vector<const char*> names = {"track_gain", "track_peak", "album_gain", "album_peak", "from_tags"};
    static const std::vector<bool> required = {false, false, false, false, true};
    read_record(j, "ReplayGainInfo", names, required, [&](std::size_t i, const json& x) {
        switch (i) {
            case 0: convert(x, v.track_gain); break;
            case 1: convert(x, v.track_peak); break;
            case 2: convert(x, v.album_gain); break;
            case 3: convert(x, v.album_peak); break;
            default: convert(x, v.from_tags); break;
        }
    });
    return v;
}

TrackMetadata read_track(const json& j) {
    TrackMetadata v;
    // This order is also that of the array form, and the case numbers below follow it:
    // "replaygain" is index 8 and decodes in case 8. A member put in the middle shifts the cases
    // after it.
    static const std::vector<const char*> names = {
        "path",        "title",       "artist",      "album",      "duration",     "bitrate",  "sample_rate",
        "channels",    "replaygain",  "year",        "genre",      "track_number", "track_total",
        "disc_number", "disc_total",  "album_artist", "composer",  "comment",      "file_size"};
    // Only the path, index 0, must be present. The length 19 has to match names, since read_record
    // indexes the flags by position without a range check.
    static const std::vector<bool> required = [] {
        std::vector<bool> r(19, false);
        r[0] = true;
        return r;
    }();
    read_record(j, "TrackMetadata", names, required, [&](std::size_t i, const json& x) {
        switch (i) {
            case 0: {
                // A track list a command writes out (a playlist file) keeps its paths.
                StoredPathArgument path;
                convert(x, path);
                v.path = std::move(path);
                break;
            }
            case 1: convert(x, v.title); break;
            case 2: convert(x, v.artist); break;
            case 3: convert(x, v.album); break;
            case 4: convert(x, v.duration); break;
            case 5: convert(x, v.bitrate); break;
            case 6: convert(x, v.sample_rate); break;
            case 7: convert(x, v.channels); break;
            case 8: convert(x, v.replaygain); break;
            case 9: convert(x, v.year); break;
            case 10: convert(x, v.genre); break;
            case 11: convert(x, v.track_number); break;
            case 12: convert(x, v.track_total); break;
            case 13: convert(x, v.disc_number); break;
            case 14: convert(x, v.disc_total); break;
            case 15: convert(x, v.album_artist); break;
            case 16: convert(x, v.composer); break;
            case 17: convert(x, v.comment); break;
            default: convert(x, v.file_size); break;
        }
    });
    return v;
}

AlbumArt read_art(const json& j) {
    AlbumArt v;
    static const std::vector<const char*> names = {"data", "mime_type"};
    static const std::vector<bool> required = {true, true};
    read_record(j, "AlbumArt", names, required, [&](std::size_t i, const json& x) {
        if (i == 0)
            convert(x, v.data);
        else
            convert(x, v.mime_type);
    });
    return v;
}

// Text is parsed keeping repeated keys visible: the plain reader would let the last
// value win silently, so each repeated record key is reported as the duplicate it is.
struct TextParse {
    json value;
    std::optional<std::string> duplicate;
};

// Traced for {"replaygain":{"track_gain":1,"track_gain":2}}: the outer brace pushes a frame of
// kind 1, the key sets last_key and awaiting_value, the inner brace sees both and pushes kind 2,
// and the second track_gain fails to insert, which gives "duplicate field `track_gain`". The
// duplicate is returned beside the value, not thrown, so callers must look at it before they read
// the value.
TextParse parse_record_text(std::string_view text, const std::set<std::string>& top_keys,
                            const std::set<std::string>& nested_keys, const char* nested_member) {
    struct Frame {
        std::set<std::string> keys;
        int kind = 0;  // 0 other, 1 top-level record, 2 nested record
        std::string last_key;
        bool awaiting_value = false;
    };
    std::vector<Frame> stack;
    TextParse out;
    json::parser_callback_t cb = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start: {
                Frame f;
                // The outermost object is the record itself; one that directly follows the key
                // nested_member inside it is the nested record. Other objects stay kind 0 and
                // their keys go unchecked.
                if (stack.empty())
                    f.kind = 1;
                else if (stack.back().kind == 1 && stack.back().awaiting_value && stack.back().last_key == nested_member)
                    f.kind = 2;
                if (!stack.empty()) stack.back().awaiting_value = false;
                stack.push_back(std::move(f));
                break;
            }
            case json::parse_event_t::array_start:
                if (!stack.empty()) stack.back().awaiting_value = false;
                stack.push_back(Frame{});
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!stack.empty()) stack.pop_back();
                break;
            case json::parse_event_t::key: {
                if (stack.empty()) break;
                Frame& f = stack.back();
                std::string k = parsed.get<std::string>();
                const auto* known = f.kind == 1 ? &top_keys : f.kind == 2 ? &nested_keys : nullptr;
                // The insert runs only for known keys, so unknown ones may repeat; the first
                // duplicate found is the one kept.
                if (known && known->count(k) && !f.keys.insert(k).second && !out.duplicate)
                    out.duplicate = "duplicate field `" + k + "`";
                f.last_key = std::move(k);
                f.awaiting_value = true;
                break;
            }
            case json::parse_event_t::value:
                if (!stack.empty()) stack.back().awaiting_value = false;
                break;
        }
        return true;
    };
    // Checked before parsing, so that its message comes ahead of a syntax error's.
    if (auto e = nul_byte_error(text)) throw Failure{*e};
    try {
        // The two flags make the parser throw on bad text and treat comments as errors; further
        // text after the value is an error too.
        out.value = json::parse(text.begin(), text.end(), cb, true, false);
    } catch (const nlohmann::json::exception& e) {
        throw Failure{strip_json_reader_prefix(e.what())};
    }
    return out;
}

}  // namespace

// The JSON library finds these overloads through the record's namespace when a record is turned
// into a JSON value, so they must stay in it.
void to_json(json& j, const ReplayGainInfo& v) { put_replaygain(j, v); }
void to_json(json& j, const TrackMetadata& v) { put_track(j, v); }
void to_json(json& j, const AlbumArt& v) { put_art(j, v); }
void to_json(sorted_json& j, const ReplayGainInfo& v) { put_replaygain(j, v); }
void to_json(sorted_json& j, const TrackMetadata& v) { put_track(j, v); }
void to_json(sorted_json& j, const AlbumArt& v) { put_art(j, v); }

// The record is read into a temporary first, so v keeps its old value when decoding fails.
void from_json(const json& j, ReplayGainInfo& v) {
    try {
        v = read_replaygain(j);
    } catch (const Failure& f) {
        throw Error(f.text);
    }
}
void from_json(const json& j, TrackMetadata& v) {
    try {
        v = read_track(j);
    } catch (const Failure& f) {
        throw Error(f.text);
    }
}
void from_json(const json& j, AlbumArt& v) {
    try {
        v = read_art(j);
    } catch (const Failure& f) {
        throw Error(f.text);
    }
}

void append_json(std::string& out, const TrackMetadata& v) {
    json j;
    put_track(j, v);
    out += dump(j);
}
void append_json(std::string& out, const AlbumArt& v) {
    json j;
    put_art(j, v);
    out += dump(j);
}
// Each track is dumped and appended on its own, so no JSON tree of the whole list is built; an
// empty list gives "[]".
void append_json(std::string& out, const std::vector<TrackMetadata>& list) {
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        append_json(out, list[i]);
    }
    out += ']';
}

Result<TrackMetadata> decode_track_metadata(const json& value) {
    try {
        return read_track(value);
    } catch (const Failure& f) {
        return fail(f.text);
    }
}

Result<AlbumArt> decode_album_art(const json& value) {
    try {
        return read_art(value);
    } catch (const Failure& f) {
        return fail(f.text);
    }
}

Result<std::vector<TrackMetadata>> decode_track_list(const json& value) {
    if (!value.is_array()) return fail("invalid type: " + describe_json(value) + ", expected a sequence");
    std::vector<TrackMetadata> out;
    out.reserve(value.size());
    // The first track that fails ends the decoding, and the ones already read are dropped.
    try {
        for (const auto& item : value) out.push_back(read_track(item));
    } catch (const Failure& f) {
        return fail(f.text);
    }
    return out;
}

Result<TrackMetadata> decode_track_metadata_text(std::string_view text) {
    // These sets must name the same keys as the lists in read_track and read_replaygain: a key
    // left out here could repeat unnoticed, and its last value would win.
    static const std::set<std::string> top = {
        "path",  "title",        "artist",      "album",       "duration",   "bitrate",      "sample_rate",
        "channels", "replaygain", "year",       "genre",       "track_number", "track_total", "disc_number",
        "disc_total", "album_artist", "composer", "comment",    "file_size"};
    static const std::set<std::string> nested = {"track_gain", "track_peak", "album_gain", "album_peak", "from_tags"};
    try {
        TextParse p = parse_record_text(text, top, nested, "replaygain");
        // A syntax error has already been thrown by now; a duplicate is reported ahead of a
        // missing or mistyped member, which read_track finds only afterwards.
        if (p.duplicate) return fail(*p.duplicate);
        return read_track(p.value);
    } catch (const Failure& f) {
        return fail(f.text);
    }
}

Result<AlbumArt> decode_album_art_text(std::string_view text) {
    static const std::set<std::string> top = {"data", "mime_type"};
    try {
        // AlbumArt holds no record of its own, so the set of nested keys is empty.
        TextParse p = parse_record_text(text, top, {}, "");
        if (p.duplicate) return fail(*p.duplicate);
        return read_art(p.value);
    } catch (const Failure& f) {
        return fail(f.text);
    }
}

}  // namespace mavelin::audio
