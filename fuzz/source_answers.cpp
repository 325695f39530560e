// The media servers' answers and the stored connections come from outside: mapping any
// JSON value as an LMS, Plex, Jellyfin or Subsonic entry, choosing a Plex server from it,
// or reading it as a stored connection never crashes, and a track whose entry holds no
// title text is named "Untitled".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "sources/jellyfin_source.hpp"
#include "sources/lms_source.hpp"
#include "sources/plex_signin.hpp"
#include "sources/plex_source.hpp"
#include "sources/source_config.hpp"
#include "sources/subsonic_source.hpp"

namespace {

using namespace mavelin;
using namespace mavelin::sources;

template <class Config>
void read_config(std::string_view text) {
    try {
        (void)decode_config<Config>(text, ConfigTraits<Config>::name, ConfigTraits<Config>::fields);
    } catch (const Error&) {
    }
}

void check(const json& item, std::string_view key, const SourceTrack& t) {
    const bool has_title = item.is_object() && item.contains(key) && item[std::string(key)].is_string();
    if (has_title ? t.title != item[std::string(key)].get<std::string>() : t.title != "Untitled") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read_config<LmsConfig>(text);
    read_config<PlexConfig>(text);
    read_config<JellyfinConfig>(text);
    read_config<SubsonicConfig>(text);

    auto j = parse_lenient(text);
    if (!j) return 0;
    const PlexConfig plex{"tok", "http://p"};
    const JellyfinConfig jelly{"http://j", "u", "tok"};
    const SubsonicConfig sub{"http://s", "u", "p"};
    auto each = [&](const json& item) {
        (void)lms_artist_from_json(item);
        (void)lms_album_from_json("http://l", item);
        check(item, "title", lms_track_from_json("http://l", item));
        (void)plex_artist_from_metadata(item);
        (void)plex_album_from_metadata(plex, item);
        check(item, "title", plex_track_from_metadata(plex, item));
        (void)jellyfin_artist_from_item(item);
        (void)jellyfin_album_from_item(jelly, item);
        check(item, "Name", jellyfin_track_from_item(jelly, item));
        check(item, "title", subsonic_track_from_song(sub, item));
        (void)subsonic_album_from_json(sub, item);
    };
    each(*j);
    if (j->is_array())
        for (const auto& item : *j) each(item);
    (void)choose_plex_server(*j);
    (void)plex_music_section(*j);
    return 0;
}
