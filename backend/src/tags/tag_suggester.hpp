#pragma once
// The tag suggester: proposals of tags for one track from the tags of the artist's other
// tracks, cached Discogs styles, the library's genre tag and year, a seed list of artists,
// the folder names and the audio features, in the genre taxonomy's vocabulary.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace mavelin::tags {

// What library.db knows of a track; every member absent when it has no row for the path.
struct LibraryHint {
    std::optional<std::string> artist;
    std::optional<std::string> genre;
    std::optional<std::int32_t> year;
};

// One proposed tag.
struct TagSuggestion {
    std::string tag;
    std::string facet;  // "Eigene", "Genre", "Stimmung", "Tempo" or another facet
    float confidence = 0.0f;
    std::string reason;  // for the user, in German

    bool operator==(const TagSuggestion&) const = default;
};
MAVELIN_RECORD(TagSuggestion, tag, facet, confidence, reason)

// Proposals for the track at `path`, sorted by facet ("Eigene", "Genre", "Stimmung",
// "Tempo", then any other) and within a facet by confidence, highest first. `stats` is the
// statistics connection, already locked by the caller, who holds the lock throughout. Reads
// only, matching paths with ASCII case ignored; never fails: a lookup that fails or finds
// nothing contributes no suggestion.
std::vector<TagSuggestion> suggest_tags_for_track(sqlite::Connection& stats, const std::string& path,
                                                  const LibraryHint& hint) noexcept;

struct TitleArtist {
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> artist;
};
// Title and artist of each path from its first track_stats row (ASCII case ignored), one
// entry per path in order; a missing row, NULL or a failed query give absent values.
// `stats` is locked by the caller. Never fails.
std::vector<TitleArtist> lookup_title_artist(sqlite::Connection& stats, const std::vector<std::string>& paths) noexcept;

}  // namespace mavelin::tags
