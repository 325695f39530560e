/*
 * Text is matched against fixed tables by plain linear scans. Each public lookup first brings its
 * input into the normalised form and then compares it with keys that are stored in that form, so
 * the tables themselves are never converted. The lookups differ in the tables they consult and in
 * their order; the first hit ends the search. Results are views of string literals and stay valid
 * for the whole run. Nothing here is written after compilation, so no call depends on an earlier
 * one.
 */
#include "tags/genre_taxonomy.hpp"

#include "core/text.hpp"

namespace mavelin::tags {

namespace {

// `key` has to be written trimmed and in lower case, because only the input is normalised: a row
// keyed "DnB" could not be found.
struct Alias {
    std::string_view key;  // normalised
    std::string_view genre;
};

// The canonical names in normalised form, in the order of kGenreTaxonomy.
constexpr std::array<std::string_view, 17> kNormalisedGenres{
    "memphis rap", "houston rap",  "gangsta rap", "g-funk / west",  "boom bap / east",    "trap / phonk",
    "witch house", "drum & bass",  "dubstep",     "techno",         "electro",            "trance",
    "hardstyle",   "eurodance",    "synthpop / wave", "pagan / folk metal", "metal / rock",
};

// Discogs style names the program recognises.
constexpr std::array<Alias, 36> kStyleAliases{{
    {"memphis rap", "Memphis Rap"},
    {"horrorcore", "Memphis Rap"},
    {"screw", "Houston Rap"},
    {"gangsta", "Gangsta Rap"},
    {"thug rap", "Gangsta Rap"},
    {"crunk", "Gangsta Rap"},
    {"hardcore hip-hop", "Gangsta Rap"},
    {"g-funk", "G-Funk / West"},
    {"boom bap", "Boom Bap / East"},
    {"conscious", "Boom Bap / East"},
    {"trap", "Trap / Phonk"},
    {"phonk", "Trap / Phonk"},
    {"witch house", "Witch House"},
    {"drum n bass", "Drum & Bass"},
    {"jungle", "Drum & Bass"},
    {"dubstep", "Dubstep"},
    {"techno", "Techno"},
    {"electro", "Electro"},
    {"trance", "Trance"},
    {"hard trance", "Trance"},
    {"progressive trance", "Trance"},
    {"hardstyle", "Hardstyle"},
    {"eurodance", "Eurodance"},
    {"euro house", "Eurodance"},
    {"synth-pop", "Synthpop / Wave"},
    {"synthwave", "Synthpop / Wave"},
    {"italo-disco", "Synthpop / Wave"},
    {"new wave", "Synthpop / Wave"},
    {"black metal", "Pagan / Folk Metal"},
    {"folk metal", "Pagan / Folk Metal"},
    {"viking metal", "Pagan / Folk Metal"},
    {"pagan", "Pagan / Folk Metal"},
    {"heavy metal", "Metal / Rock"},
    {"thrash", "Metal / Rock"},
    {"hard rock", "Metal / Rock"},
    {"rock", "Metal / Rock"},
}};

// Further ways users write genres in their tags.
constexpr std::array<Alias, 14> kVariantAliases{{
    {"houston rap", "Houston Rap"},
    {"gangsta rap", "Gangsta Rap"},
    {"g funk", "G-Funk / West"},
    {"west coast", "G-Funk / West"},
    {"east coast", "Boom Bap / East"},
    {"drum and bass", "Drum & Bass"},
    {"dnb", "Drum & Bass"},
    {"d&b", "Drum & Bass"},
    {"drum'n'bass", "Drum & Bass"},
    {"synthpop", "Synthpop / Wave"},
    {"synth pop", "Synthpop / Wave"},
    {"italo disco", "Synthpop / Wave"},
    {"wave", "Synthpop / Wave"},
    {"metal", "Metal / Rock"},
}};

// Lower-case forms of the mood words that the suggester proposes, so that a stored "Dark" is
// sorted under "Stimmung".
constexpr std::array<std::string_view, 5> kMoodWords{"dark", "hart", "chill", "euphorisch", "melancholisch"};
constexpr std::array<std::string_view, 3> kTempoWords{"langsam", "mittel", "schnell"};

template <std::size_t N>
std::optional<std::string_view> alias_of(const std::array<Alias, N>& table, std::string_view key) {
    for (const auto& a : table)
        if (a.key == key) return a.genre;
    return std::nullopt;
}

// The index found in one array is used in the other: "houston rap" at index 1 gives "Houston Rap".
// Reordering or inserting in one array alone would return wrong names.
std::optional<std::string_view> named_genre(std::string_view key) {
    for (std::size_t i = 0; i < kNormalisedGenres.size(); ++i)
        if (kNormalisedGenres[i] == key) return kGenreTaxonomy[i];
    return std::nullopt;
}

template <std::size_t N>
bool among(const std::array<std::string_view, N>& words, std::string_view key) {
    for (auto w : words)
        if (w == key) return true;
    return false;
}

// Compares the char itself, so a byte of a multi-byte UTF-8 character is simply no digit.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string normalise_tag_text(std::string_view text) { return to_lower_unicode(trim_unicode(text)); }

// " DnB " becomes "dnb", which is neither a name nor a style alias, and is found among the
// variants as "Drum & Bass".
std::optional<std::string_view> canonical_genre(std::string_view text) {
    const std::string key = normalise_tag_text(text);
    if (key.empty()) return std::nullopt;
    if (auto g = named_genre(key)) return g;
    if (auto g = alias_of(kStyleAliases, key)) return g;
    return alias_of(kVariantAliases, key);
}

// "Drum and Bass" gives none here, as that key stands only in the variant table.
std::optional<std::string_view> style_genre(std::string_view style) {
    const std::string key = normalise_tag_text(style);
    if (key.empty()) return std::nullopt;
    return alias_of(kStyleAliases, key);
}

std::optional<std::string_view> facet_for_tag(std::string_view tag) {
    const std::string key = normalise_tag_text(tag);
    // An empty key needs no check of its own: it equals no entry and falls through to none.
    if (named_genre(key)) return "Genre";
    if (among(kMoodWords, key)) return "Stimmung";
    if (among(kTempoWords, key)) return "Tempo";
    // Accepts two digits and "er", such as "90er". The size test comes first, which keeps the
    // indexing and `substr(2)` in range.
    if (key.size() == 4 && ascii_digit(key[0]) && ascii_digit(key[1]) && key.substr(2) == "er") return "Ära";
    if (key == "2000er" || key == "2010er" || key == "2020er") return "Ära";
    return std::nullopt;
}

}  // namespace mavelin::tags
