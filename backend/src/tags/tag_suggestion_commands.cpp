#include "tags/tag_suggestion_commands.hpp"

#include "ipc/command_registry.hpp"
#include "core/text.hpp"
#include "stats/ratings_tags.hpp"
#include "stats/top_lists.hpp"
#include "tags/user_tags.hpp"

namespace mavelin::tags {

namespace {

constexpr std::uint8_t kDefaultMinRating = 1;
constexpr float kDefaultMinConfidence = 0.5f;
constexpr std::uint32_t kDefaultLimit = 5000;

// Titles and artists of the given paths as the statistics store knows them (letter case
// ignored); a path it does not know, or a lookup that fails, gives neither.
std::vector<SuggestionCandidate> candidates_for_paths(stats::StatsDatabase& stats,
                                                      const std::vector<std::string>& paths) {
    return stats.locked([&](sqlite::Connection& c) {
        std::vector<SuggestionCandidate> out;
        out.reserve(paths.size());
        for (auto& found : lookup_title_artist(c, paths))
            out.push_back({std::move(found.path), std::move(found.title), std::move(found.artist)});
        return out;
    });
}

}  // namespace

LibraryHints build_library_hints(library::LibraryDatabase& library) noexcept {
    try {
        LibraryHints hints;
        for (auto& t : library.get_all_tracks())
            hints[to_lower_unicode(t.path)] = LibraryHint{std::move(t.artist), std::move(t.genre), t.year};
        return hints;
    } catch (...) {
        return {};
    }
}

LibraryHint hint_for(const LibraryHints& hints, std::string_view path) {
    auto it = hints.find(to_lower_unicode(path));
    return it == hints.end() ? LibraryHint{} : it->second;
}

Result<std::vector<TagSuggestion>> suggest_tags_with(const Suggester& suggest, stats::StatsDatabase& stats,
                                                     library::LibraryDatabase& library, const std::string& path) {
    const LibraryHint hint = hint_for(build_library_hints(library), path);
    try {
        return stats.locked([&](sqlite::Connection& c) { return suggest(c, path, hint); });
    } catch (const mavelin::Error& e) {
        return fail(e.what());
    }
}

Result<std::vector<TrackTagSuggestions>> suggest_tags_batch_with(
    const Suggester& suggest, const RatedTracks& rated, stats::StatsDatabase& stats, library::LibraryDatabase& library,
    const std::optional<std::vector<std::string>>& paths, std::optional<std::uint8_t> min_rating,
    std::optional<float> min_confidence, std::optional<std::uint32_t> limit) {
    const LibraryHints hints = build_library_hints(library);
    const float threshold = min_confidence.value_or(kDefaultMinConfidence);
    try {
        std::vector<SuggestionCandidate> candidates =
            paths ? candidates_for_paths(stats, *paths)
                  : rated(min_rating.value_or(kDefaultMinRating), limit.value_or(kDefaultLimit));
        // One hold of the statistics lock for the whole loop.
        return stats.locked([&](sqlite::Connection& c) {
            std::vector<TrackTagSuggestions> out;
            for (auto& cand : candidates) {
                const LibraryHint hint = hint_for(hints, cand.path);
                std::optional<std::string> artist = cand.artist ? cand.artist : hint.artist;
                std::vector<TagSuggestion> kept;
                for (auto& s : suggest(c, cand.path, hint))
                    if (s.confidence >= threshold) kept.push_back(std::move(s));  // NaN never passes
                if (kept.empty()) continue;
                out.push_back({std::move(cand.path), std::move(cand.title), std::move(artist), std::move(kept)});
            }
            return out;
        });
    } catch (const mavelin::Error& e) {
        return fail(e.what());
    }
}

/// Stores the accepted tags of each item in order: trimmed, lower-cased, empty ones and ones
/// over 64 characters skipped. Answers how many were stored; the first failure of the tag store
/// ends the command, and the tags stored before it stay.
[[mavelin::command]]
auto apply_tag_suggestions(stats::StatsDatabase& statsDb, std::vector<ApplyItem> items) -> Result<std::uint32_t> {
    std::uint32_t stored = 0;
    for (const auto& item : items) {
        for (const auto& raw : item.tags) {
            auto tag = stored_user_tag(raw);
            if (!tag) continue;
            try {
                stats::set_track_tag(statsDb, item.path, *tag, true);
            } catch (const mavelin::Error& e) {
                // The tags stored before stay stored.
                return fail(e.what());
            }
            ++stored;
        }
    }
    return stored;
}
MAVELIN_REGISTER_COMMAND(apply_tag_suggestions, "statsDb", "items");

/// Tag proposals for one track, every one whatever its confidence, in the suggester's
/// order. The path is read as the tag store keeps it (a stream's address without the
/// credentials it signs in with), so the track's own row and tags are the ones found and
/// no folder's reason quotes a password. Fails with "Database lock poisoned".
[[mavelin::command]]
auto suggest_tags(StoredPathArgument path, stats::StatsDatabase& statsDb, library::LibraryDatabase& libraryDb)
    -> Result<std::vector<TagSuggestion>> {
    return suggest_tags_with(&suggest_tags_for_track, statsDb, libraryDb, path);
}
MAVELIN_REGISTER_COMMAND(suggest_tags, "path", "statsDb", "libraryDb");

/// Tag proposals for many tracks: the given paths, or the tracks rated at least
/// `minRating` (default 1), best rated first, at most `limit` (default 5000). Keeps the
/// proposals of at least `minConfidence` (default 0.5); a track left with none is left
/// out. Given paths are read as the tag store keeps them, as in suggest_tags. Fails with the
/// store's text or "Database lock poisoned".
[[mavelin::command]]
auto suggest_tags_batch(std::optional<std::vector<StoredPathArgument>> paths, std::optional<std::uint8_t> minRating,
                        std::optional<float> minConfidence, std::optional<std::uint32_t> limit,
                        stats::StatsDatabase& statsDb, library::LibraryDatabase& libraryDb)
    -> Result<std::vector<TrackTagSuggestions>> {
    const RatedTracks rated = [&statsDb](std::uint8_t min_rating, std::uint32_t max_tracks) {
        std::vector<SuggestionCandidate> out;
        for (auto& row : stats::tracks_with_min_rating(statsDb, min_rating, max_tracks))
            out.push_back({std::move(row.path), std::move(row.title), std::move(row.artist)});
        return out;
    };
    std::optional<std::vector<std::string>> texts;
    if (paths) texts = path_texts(std::move(*paths));
    return suggest_tags_batch_with(&suggest_tags_for_track, rated, statsDb, libraryDb, texts, minRating, minConfidence,
                                   limit);
}
MAVELIN_REGISTER_COMMAND(suggest_tags_batch, "paths", "minRating", "minConfidence", "limit", "statsDb", "libraryDb");

}  // namespace mavelin::tags
