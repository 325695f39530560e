#pragma once
// The fixed vocabulary of the tag suggestions: 17 canonical genre names, two alias tables
// that map other spellings onto them, and the tag words of the mood, tempo and era facets.
// Every comparison is on the normalised form (Unicode white space trimmed, then fully
// lower-cased), byte for byte: no partial, fuzzy or accent-folding match.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace mavelin::tags {

inline constexpr std::array<std::string_view, 17> kGenreTaxonomy{
    "Memphis Rap", "Houston Rap",   "Gangsta Rap", "G-Funk / West",   "Boom Bap / East",    "Trap / Phonk",
    "Witch House", "Drum & Bass",   "Dubstep",     "Techno",          "Electro",            "Trance",
    "Hardstyle",   "Eurodance",     "Synthpop / Wave", "Pagan / Folk Metal", "Metal / Rock",
};

// Trimmed of Unicode white space at both ends, then fully lower-cased.
std::string normalise_tag_text(std::string_view text);

// A free genre text (a file's genre tag or a piece of one) as a canonical name: the names
// themselves, then the style aliases, then the variant aliases; none otherwise.
std::optional<std::string_view> canonical_genre(std::string_view text);
// A Discogs style name through the style alias table alone.
std::optional<std::string_view> style_genre(std::string_view style);
// "Genre", "Stimmung", "Tempo" or "Ära" for a tag as stored; none for the user's own words.
// The alias tables play no part here: "dnb" is no genre tag.
std::optional<std::string_view> facet_for_tag(std::string_view tag);

}  // namespace mavelin::tags
