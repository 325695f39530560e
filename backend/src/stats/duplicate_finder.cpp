#include "stats/duplicate_finder.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "stats/maintenance.hpp"
#include "stats/query_rows.hpp"
#include "stats/track_names.hpp"

namespace mavelin::stats {

// In the stored spelling first (stored_track_name): rows written by earlier builds keep a
// name as a tag spelt it, decomposed as on a Mac or with the blanks around it, beside copies
// of the song named composed and without them. So the key refines the query's runs, which
// are cut by that spelling.
std::string duplicate_key(std::string_view artist, std::string_view title) {
    return to_lower_unicode(stored_track_name(artist).value_or("")) + '\x1f' +
           to_lower_unicode(stored_track_name(title).value_or(""));
}

std::vector<DuplicateGroup> find_duplicate_tracks(StatsDatabase& db, std::uint32_t max_groups) {
    return db.locked(
        [&](Connection& conn) {
            // One ordered pass over the named rows. A run of rows sharing the lowered artist
            // and title is a repeated key when it holds two rows or more, counting rows that
            // do not fit their record, as a grouping count over the same rows would; only the
            // readable ones are kept. Keyed as the merge keys names (trimmed, composed), so
            // that a name an earlier build stored with the tag's blanks, or with an accent
            // decomposed as a Mac writes it, lies beside the same name as stored now; a name
            // of blanks alone is none.
            define_merge_name_key(conn);
            auto st = conn.prepare(fmt::format(
                "WITH named AS (SELECT {0}(artist) AS key_artist, {0}(title) AS key_title, path, title, artist, "
                "rating, play_count, duration FROM track_stats WHERE title IS NOT NULL AND artist IS NOT NULL) "
                "SELECT key_artist, key_title, path, title, artist, rating, play_count, duration FROM named "
                "WHERE key_title <> '' AND key_artist <> '' "
                "ORDER BY key_artist, key_title, rating DESC, play_count DESC",
                kMergeNameKey));
            std::vector<DuplicateGroup> groups;
            std::string previous;  // the Unicode-lowered key of the last group
            bool full = false;
            // Appends the readable rows of a finished run to the groups, cutting them by the
            // full Unicode lowering; false once a new group would pass the limit.
            auto take = [&](std::vector<DuplicateTrack>& rows, std::size_t n) {
                for (std::size_t i = 0; i < n; ++i) {
                    auto& row = rows[i];
                    std::string key = duplicate_key(row.artist, row.title);
                    if (key != previous) {
                        if (groups.size() == max_groups) return false;
                        groups.emplace_back();
                        previous = std::move(key);
                    }
                    groups.back().push_back(std::move(row));
                }
                return true;
            };
            // Most keys occur once, so the run's rows are read into kept buffers: a row
            // that turns out single costs no allocation.
            std::string run_artist, run_title;
            std::size_t run_size = 0;
            std::size_t readable = 0;  // the run's readable rows, at the front of `run`
            std::vector<DuplicateTrack> run;
            auto end_run = [&] {
                if (run_size >= 2 && !take(run, readable)) full = true;
                readable = 0;
                run_size = 0;
            };
            for_each_readable_row(st, "duplicate scan", [&](const Statement& s) {
                const auto artist = s.text_view(0);
                const auto title = s.text_view(1);
                if (run_size == 0 || artist != run_artist || title != run_title) {
                    end_run();
                    if (full) return false;
                    run_artist.assign(artist);
                    run_title.assign(title);
                }
                ++run_size;
                auto& row = readable < run.size() ? run[readable] : run.emplace_back();
                row.path.assign(s.text_view(2));
                row.title.assign(s.text_view(3));
                row.artist.assign(s.text_view(4));
                row.rating = s.u8(5);
                row.play_count = s.u32(6);
                row.duration = f64_or_zero(s, 7);
                ++readable;
                return true;
            });
            if (!full) end_run();
            return groups;
        },
        kLockPoisoned);
}

}  // namespace mavelin::stats
