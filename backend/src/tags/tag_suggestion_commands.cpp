#include "tags/tag_suggestion_commands.hpp"

#include "ipc/command_registry.hpp"
#include "core/text.hpp"
#include "stats/ratings_tags.hpp"

namespace mavelin::tags {

namespace {

constexpr std::uint8_t kDefaultMinRating = 1;
constexpr float kDefaultMinConfidence = 0.5f;
constexpr std::uint32_t kDefaultLimit = 5000;
constexpr std::size_t kMaxTagBytes = 64;

// Titles and artists of the given paths as the statistics store knows them (letter case
// ignored); a path it does not know, or a lookup that fails, gives neither.
std::vector<SuggestionCandidate> candidates_for_paths(stats::StatsDatabase& stats,
                                                      const std::vector<std::string>& paths) {
    return stats.locked([&](sqlite::Connection& c) {
        std::vector<SuggestionCandidate> out;
        out.reserve(paths.size());
        std::optional<sqlite::Statement> st;
        try {
            st = c.prepare("SELECT title, artist FROM track_stats WHERE path = ?1 COLLATE NOCASE");
        } catch (const sqlite::Error&) {
        }
        for (const auto& path : paths) {
            SuggestionCandidate cand{path, std::nullopt, std::nullopt};
            if (st) {
                try {
                    st->reset();
                    st->bind(1, path);
                    if (st->step()) {
                        auto title = st->opt_text(0);
                        auto artist = st->opt_text(1);
                        cand.title = std::move(title);
                        cand.artist = std::move(artist);
                    }
                } catch (const sqlite::Error&) {
                    cand.title.reset();
                    cand.artist.reset();
                }
            }
            out.push_back(std::move(cand));
        }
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

std::optional<std::string> normalise_suggested_tag(std::string_view tag) {
    std::string t = to_lower_unicode(trim_unicode(tag));
    if (t.empty() || t.size() > kMaxTagBytes) return std::nullopt;
    return t;
}

/// Stores the accepted tags of each item in order: trimmed, lower-cased, empty ones and ones
/// over 64 bytes skipped. Answers how many were stored; the first failure of the tag store
/// ends the command, and the tags stored before it stay.
[[mavelin::command]]
auto apply_tag_suggestions(stats::StatsDatabase& statsDb, std::vector<ApplyItem> items) -> Result<std::uint32_t> {
    std::uint32_t stored = 0;
    for (const auto& item : items) {
        for (const auto& raw : item.tags) {
            auto tag = normalise_suggested_tag(raw);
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

}  // namespace mavelin::tags
