#pragma once
// The tag suggestion commands: proposals for one track or many, and storing the accepted
// tags. The proposals come from the suggester (tag_suggester.hpp); the library adds what it
// knows of each track.
//
// Lock order: the library first, only while the hints are built and released before
// anything else, then the statistics store.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/path_argument.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "library/library_database.hpp"
#include "stats/stats_database.hpp"
#include "tags/tag_suggester.hpp"

namespace mavelin::tags {

// One entry of the batch result.
struct TrackTagSuggestions {
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::vector<TagSuggestion> suggestions;
};
MAVELIN_RECORD(TrackTagSuggestions, path, title, artist, suggestions)

// One entry of apply_tag_suggestions' argument, from {"path", "tags"} or [path, tags].
struct ApplyItem {
    StoredPathArgument path;
    std::vector<std::string> tags;
};
MAVELIN_RECORD(ApplyItem, path, tags)

// A track the batch proposes tags for.
struct SuggestionCandidate {
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> artist;
};

// The hints of every library track under its fully lower-cased path, read once per call;
// of two paths that differ only in case the later in get_all_tracks order wins. Empty when
// the library cannot be read.
using LibraryHints = std::unordered_map<std::string, LibraryHint>;
LibraryHints build_library_hints(library::LibraryDatabase& library) noexcept;
// The hint of `path`, its letter case ignored; all members absent when the library has none.
LibraryHint hint_for(const LibraryHints& hints, std::string_view path);

// The suggester as the commands call it (suggest_tags_for_track in the program).
using Suggester = std::function<std::vector<TagSuggestion>(sqlite::Connection&, const std::string&, const LibraryHint&)>;
// The rated tracks of the statistics store (minimum rating, limit), best rated first, then
// most played. Throws mavelin::Error when the query fails.
using RatedTracks = std::function<std::vector<SuggestionCandidate>(std::uint8_t, std::uint32_t)>;

// The body of suggest_tags: every suggestion for `path`, in the suggester's order.
Result<std::vector<TagSuggestion>> suggest_tags_with(const Suggester& suggest, stats::StatsDatabase& stats,
                                                     library::LibraryDatabase& library, const std::string& path);

// The body of suggest_tags_batch. Without `paths` the candidates are the rated tracks
// (defaults: rating 1, limit 5000); with them, those paths in order, titles and artists
// from the statistics store where it knows them. Keeps suggestions of at least
// `min_confidence` (default 0.5); a candidate left with none is left out.
Result<std::vector<TrackTagSuggestions>> suggest_tags_batch_with(
    const Suggester& suggest, const RatedTracks& rated, stats::StatsDatabase& stats, library::LibraryDatabase& library,
    const std::optional<std::vector<std::string>>& paths, std::optional<std::uint8_t> min_rating,
    std::optional<float> min_confidence, std::optional<std::uint32_t> limit);

// The command body: stores each accepted tag through the statistics store's tag writer,
// which takes its lock once per tag. A tag already present counts as stored.
auto apply_tag_suggestions(stats::StatsDatabase& statsDb, std::vector<ApplyItem> items) -> Result<std::uint32_t>;

}  // namespace mavelin::tags
