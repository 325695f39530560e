#include "core/hex.hpp"
#include "lyrics/online_lyrics.hpp"


#include "core/text.hpp"
#include "integrations/musicbrainz.hpp"
#include "lyrics/lrclib.hpp"
#include "net/http_client.hpp"
#include "net/service_hosts.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::lyrics {

namespace {

std::optional<std::string> text_member(const json& obj, const char* key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// MusicBrainz only spells the names anew; whether it answers says nothing of the lyrics, so
// it leaves the lookup's reach alone: with the lyrics service out of reach, the user is told
// so, not that the song has no lyrics.
std::optional<RecordingName> ask_musicbrainz(const net::HttpClient& client, std::string_view artist,
                                             std::string_view title) {
    try {
        const net::Response r = integrations::musicbrainz_get(
            client, "/ws/2/recording/?query=" + percent_encode(musicbrainz_lyrics_query(artist, title)) +
                        "&fmt=json&limit=3");
        if (!r.success()) return std::nullopt;
        return first_recording_name(parse_strict(r.body));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Nothing found: because the lyrics service is busy, because it knows the song as an
// instrumental, because it could not be reached at all, or because it had no lyrics.
Result<LyricsResult> nothing_found(const LookupReach& reach) {
    if (reach.busy) return fail(kServiceBusyText);
    if (reach.instrumental) return fail(kInstrumentalText);
    return fail(!reach.answered && reach.unreachable ? kNoConnectionText : kNotFoundOnlineText);
}

}  // namespace

std::string musicbrainz_lyrics_query(std::string_view artist, std::string_view title) {
    return "recording:" + integrations::search_phrase(title) + " AND artist:" + integrations::search_phrase(artist);
}

std::optional<RecordingName> first_recording_name(const json& answer) {
    if (!answer.is_object()) return std::nullopt;
    auto recs = answer.find("recordings");
    if (recs == answer.end() || !recs->is_array() || recs->empty()) return std::nullopt;
    const json& first = (*recs)[0];
    auto title = text_member(first, "title");
    if (!title) return std::nullopt;
    std::optional<std::string> name;
    if (auto credits = first.find("artist-credit");
        credits != first.end() && credits->is_array() && !credits->empty())
        name = text_member((*credits)[0], "name");
    if (!name)
        if (auto artist = first.find("artist"); artist != first.end() && artist->is_object())
            name = text_member(*artist, "name");
    if (!name) return std::nullopt;
    return RecordingName{std::move(*title), std::move(*name)};
}

Result<LyricsResult> fetch_lyrics_online(const settings::SettingsDatabase& settings, const OnlineQuery& q) {
    if (!q.explicit_request && settings.get_or_none("lyrics.online") != "true") return fail(kOnlineOffText);
    if (trim_unicode(q.artist).empty() || trim_unicode(q.title).empty()) return fail(kNotFoundOnlineText);
    std::optional<net::HttpClient> built;
    try {
        built = net::builder().timeout(kOnlineRequestTimeout).user_agent(net::catalogue_user_agent()).build();
    } catch (const std::exception&) {
        return fail(kNotFoundOnlineText);
    }
    const net::HttpClient& client = *built;
    LookupReach reach;
    // A service that asked to be spared is not asked again at once, for other names either;
    // one that named the song an instrumental has answered for it.
    if (auto r = lrclib_get(client, q.artist, q.title, q.album, q.duration, &reach)) return std::move(*r);
    if (reach.busy || reach.instrumental) return nothing_found(reach);
    if (auto r = lrclib_search(client, q.artist, q.title, q.duration, &reach)) return std::move(*r);
    if (reach.busy || reach.instrumental) return nothing_found(reach);
    const auto corrected = ask_musicbrainz(client, q.artist, q.title);
    if (!corrected || (corrected->title == q.title && corrected->artist == q.artist)) return nothing_found(reach);
    if (auto r = lrclib_get(client, corrected->artist, corrected->title, std::nullopt, q.duration, &reach))
        return std::move(*r);
    if (reach.busy || reach.instrumental) return nothing_found(reach);
    if (auto r = lrclib_search(client, corrected->artist, corrected->title, q.duration, &reach)) return std::move(*r);
    return nothing_found(reach);
}

}  // namespace mavelin::lyrics
