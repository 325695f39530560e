// The kept summaries beside the play sessions and track rows, after random runs of the
// writes people cause (plays, renames, relinks, merges, purges, tag edits, a paired
// device's pages, taken once or twice, restarts with and without the opening's repairs),
// against the same file's summaries filled from scratch. A difference names the shortest
// run of writes found that shows it.
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stats/maintenance.hpp"
#include "stats/open_plays.hpp"
#include "stats/path_rewrite.hpp"
#include "stats/play_fixture.hpp"
#include "stats/play_recording.hpp"
#include "stats/play_summaries.hpp"
#include "stats/query_indexes.hpp"
#include "stats/play_totals.hpp"
#include "stats/recent_plays.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"
#include "sync/change_feed.hpp"
#include "sync/sync_context.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;
using namespace mavelin::stats::test;

// Paths that differ in letter case only, so that keys and track rows meet ignoring it.
const char* const kPaths[] = {"/m/a.mp3", "/m/A.mp3", "/m/b.mp3", "/m/c.mp3", "/m/C.MP3", "/m/d.mp3", "/m/e.mp3"};
const char* const kArtists[] = {"Band", "band", "Solo", "  ", "Duo"};
const char* const kAlbums[] = {"One", "one", "Two", ""};
// Starts on both sides of a day's, a month's and a year's turn.
const char* const kStarts[] = {"2025-12-31T23:59:30+00:00", "2026-01-01T00:00:10+00:00", "2026-01-31T23:00:00+00:00",
                               "2026-02-01T08:00:00+00:00", "2026-02-01T21:15:00+00:00", "2026-03-10T12:00:00+00:00"};

// As other devices write them: other offsets (another UTC day than the text's own), a
// fraction, the Z form.
const char* const kRemoteStarts[] = {"2026-02-01T00:30:00+01:00", "2026-01-31T23:30:00-02:00",
                                     "2026-03-10T11:59:59.500Z", "2025-12-31T23:59:59.999+00:00",
                                     "2026-01-01T00:00:00Z"};

enum Kind { Play, Rename, Relink, Merge, Purge, Tags, Page, Restart, Open, kKinds };
const char* const kKindNames[] = {"play", "rename", "relink", "merge", "purge", "tags", "page", "restart", "open"};

struct Step {
    Kind kind;
    std::uint32_t a, b, c;
};

std::string describe(const std::vector<Step>& steps) {
    std::string out;
    for (const auto& s : steps) out += fmt::format("  {}({}, {}, {})\n", kKindNames[s.kind], s.a, s.b, s.c);
    return out;
}

// Every summary as lines "table: value", keys by their paths and spellings (the ids a
// fill hands out differ from those the triggers handed out), counts that fell to zero
// left out.
std::string snapshot(Connection& c) {
    const std::pair<const char*, const char*> sql[] = {
        {"hours", "SELECT quote(play_weekday) || ' ' || quote(play_hour) || ' ' || n FROM session_hour_counts "
                  "WHERE n != 0"},
        {"path plays", "SELECT lower(path) || ' ' || n FROM session_path_plays WHERE n != 0"},
        {"day plays", "SELECT quote(d.day) || ' ' || lower(k.path) || ' ' || d.n FROM session_day_plays d "
                      "JOIN session_path_plays k ON k.id = d.key WHERE d.n != 0"},
        {"play days", "SELECT day || ' ' || n FROM session_play_days WHERE n != 0"},
        // A longest play marked stale is counted over the sessions until the next opening.
        {"totals", "SELECT completed || ' ' || quote(CASE WHEN longest_stale THEN (SELECT MAX(played_duration) "
                   "FROM play_sessions) ELSE longest END) FROM session_totals"},
        {"artist months", "SELECT m.month || ' ' || a.artist || ' ' || m.n FROM artist_month_plays m "
                          "JOIN recent_artist_names a ON a.id = m.artist WHERE m.n != 0"},
        {"artist years", "SELECT y.year || ' ' || a.artist || ' ' || y.n FROM artist_year_plays y "
                         "JOIN recent_artist_names a ON a.id = y.artist WHERE y.n != 0"},
        {"artist plays", "SELECT artist || ' ' || n FROM recent_artist_names WHERE n != 0"},
        {"artist totals", "SELECT quote(artist) || ' ' || quote(track_count) || ' ' || quote(total_plays) || ' ' || "
                          "quote(total_play_time) || ' ' || quote(avg_completion_rate) || ' ' || "
                          "quote(first_played) || ' ' || quote(last_played) FROM artist_totals"},
        {"album totals", "SELECT quote(album) || ' ' || quote(album_artist) || ' ' || quote(artist) || ' ' || "
                         "quote(track_count) || ' ' || quote(total_plays) || ' ' || quote(total_play_time) || ' ' || "
                         "quote(first_played) || ' ' || quote(last_played) FROM album_totals"},
    };
    std::vector<std::string> lines;
    for (const auto& [table, q] : sql) {
        auto st = c.prepare(q);
        while (st.step()) lines.push_back(std::string(table) + ": " + (st.is_null(0) ? "NULL" : st.text(0)));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The lines of `a` that `b` lacks, each behind `mark`.
std::string lines_missing(const std::string& a, const std::string& b, const char* mark) {
    auto split = [](const std::string& t) {
        std::multiset<std::string> out;
        std::istringstream in(t);
        for (std::string l; std::getline(in, l);) out.insert(l);
        return out;
    };
    const auto x = split(a), y = split(b);
    std::vector<std::string> only;
    std::set_difference(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(only));
    std::string out;
    for (const auto& l : only) out += std::string(mark) + l + "\n";
    return out;
}

// The same file's summaries filled from scratch, on a copy so that the run goes on
// with what the triggers kept.
std::string rebuilt(StatsDatabase& db, const std::filesystem::path& copy) {
    for (const char* end : {"", "-wal", "-shm"}) std::filesystem::remove(copy.string() + end);
    db.locked([&](Connection& c) { c.exec("VACUUM INTO " + sqlite::quote_literal(copy.string())); });
    auto c = Connection::open(copy.string());
    c.exec("DELETE FROM summary_meta");
    ensure_summaries(c);
    EXPECT_TRUE(play_summaries_ready(c) && track_summaries_ready(c) && artist_summaries_ready(c));
    return snapshot(c);
}

// What the statistics views read, kept answers included, ties in any order.
template <class List>
std::string sorted_items(const std::string& label, const List& list) {
    std::vector<std::string> items;
    for (const auto& item : list) items.push_back(json_text(item));
    std::sort(items.begin(), items.end());
    std::string out;
    for (const auto& i : items) out += label + i + "\n";
    return out;
}

std::string answers(StatsDatabase& db) {
    const auto now = utc("2026-03-10T12:30:00+00:00");
    std::string out;
    out += "global " + json_text(get_global_stats(db)) + "\n";
    const auto totals = play_totals(db);
    out += fmt::format("totals {} {} {}\n", totals.first_play.value_or("-"), totals.longest_seconds, totals.completed);
    out += "streaks " + json_text(listening_streaks(db, now)) + "\n";
    out += sorted_items("months: ", monthly_listening(db, 24, now));
    out += "daily " + json_text(get_daily_play_counts(db, 120, now)) + "\n";
    out += "discovery " + json_text(get_discovery_stats(db, now)) + "\n";
    out += "hours " + json_text(get_hourly_stats(db)) + " " + json_text(get_weekday_stats(db)) + " " +
           json_text(get_listening_heatmap(db)) + " " + json_text(get_time_of_day_stats(db)) + "\n";
    out += sorted_items("artists: ", get_top_artists(db, 1000));
    out += sorted_items("albums: ", get_top_albums(db, 1000));
    for (std::uint32_t days : {1u, 40u, 100u, 1000u}) {
        out += sorted_items(fmt::format("recent artists {}: ", days), top_artists_since(db, days, 1000, now));
        out += sorted_items(fmt::format("recent tracks {}: ", days), get_top_tracks_last_n_days(db, days, 1000, now));
    }
    return out;
}

const std::vector<std::string> kPaired{"b"};

class Run {
public:
    Run() {
        open();
        for (std::size_t i = 0; i < std::size(kPaths); i += 2)
            exec(*db_, fmt::format("INSERT INTO track_stats (path, artist, album, duration, audio_hash) VALUES "
                                   "({}, {}, {}, 200, 'h{}')",
                                   sqlite::quote_literal(kPaths[i]), sqlite::quote_literal(kArtists[i % 5]),
                                   sqlite::quote_literal(kAlbums[i % 4]), i));
    }

    void apply(const Step& s) {
        const std::string path = kPaths[s.a % std::size(kPaths)];
        const std::string other = kPaths[s.b % std::size(kPaths)];
        try {
            switch (s.kind) {
                case Play: {
                    PlayStart p;
                    p.path = path;
                    p.artist = kArtists[s.b % std::size(kArtists)];
                    p.album = kAlbums[s.b % std::size(kAlbums)];
                    p.duration = 200;
                    const auto at = utc(kStarts[s.c % std::size(kStarts)]);
                    start_play_session(*db_, p, at);
                    const double played = (s.c / 7) % 3 == 0 ? 0.0 : 20.0 + s.c % 200;
                    finish_play(*db_, path, played, 200, played < 60, played >= 190, at + std::chrono::seconds(5));
                    break;
                }
                case Rename: rename_track_path(*db_, path, other); break;
                case Relink: relink_path(*db_, path, other); break;
                case Merge:
                    exec(*db_, fmt::format("UPDATE track_stats SET audio_hash = 'same', duration = 200 WHERE path IN "
                                           "({}, {})",
                                           sqlite::quote_literal(path), sqlite::quote_literal(other)));
                    // The user's merge, with the paired devices' counters rebased after it.
                    merge_duplicate_tracks(*db_);
                    break;
                case Purge: purge_paths(*db_, path); break;
                case Tags:
                    exec(*db_, fmt::format("UPDATE track_stats SET artist = {}, album = {}, album_artist = {} WHERE "
                                           "path = {}",
                                           sqlite::quote_literal(kArtists[s.b % std::size(kArtists)]),
                                           sqlite::quote_literal(kAlbums[s.c % std::size(kAlbums)]),
                                           s.c % 3 == 0 ? "NULL" : sqlite::quote_literal(kArtists[s.c % std::size(kArtists)]),
                                           sqlite::quote_literal(path)));
                    break;
                case Page: {
                    // The same page again when asked: a peer whose answer was lost sends it twice.
                    if (s.c % 2 == 0 || !last_page_) last_page_ = page(s);
                    db_->locked([&](Connection& c) { sync::apply_change_set(c, *ctx_, *last_page_, kPaired); });
                    break;
                }
                case Restart:
                    if (s.b % 2 == 0) exec(*db_, "PRAGMA user_version = 4");
                    // A file whose summaries are to be filled again, as one of an earlier
                    // version: the desktop start fills them in the background, beside the
                    // writes that follow.
                    if (s.b % 3 == 0) exec(*db_, "DELETE FROM summary_meta");
                    build_.reset();
                    ctx_.reset();
                    db_.reset();
                    open(s.c % 2 == 0);
                    // As the start does: what the last run left open counts as played.
                    close_open_plays(*db_, std::nullopt, utc("2026-03-10T12:30:00+00:00"));
                    break;
                case Open: {
                    // A play the program ends under (closed at its next start).
                    PlayStart p;
                    p.path = path;
                    p.artist = kArtists[s.b % std::size(kArtists)];
                    p.duration = 200;
                    start_play_session(*db_, p, utc(kStarts[s.c % std::size(kStarts)]));
                    note_open_play_position(*db_, path, static_cast<double>(s.b % 150));
                    break;
                }
                case kKinds: break;
            }
        } catch (const std::exception&) {
            // A refused write (a name already taken, say) leaves the store as it was.
        }
    }

    // Empty when the kept summaries and answers equal those of the same file filled from
    // scratch and opened afresh, else the lines that differ.
    // While a background fill runs the writes go on beside it, and the comparison waits for
    // it to end, or for the run's end (`last`).
    std::string difference(bool last) {
        if (build_ && !build_->finished()) {
            if (!last) return {};
            build_->wait();
        }
        const auto kept = db_->locked([](Connection& c) { return snapshot(c); }) + answers(*db_);
        const auto fresh_dir = dir_ / "fresh";
        std::filesystem::create_directories(fresh_dir);
        std::string fresh = rebuilt(*db_, fresh_dir / "stats.db");
        {
            auto other = create_stats_database(fresh_dir, OpenStatsOptions{.start_maintenance = false,
                                                                          .hash_at_opening = false});
            fresh += answers(*other);
        }
        if (kept == fresh) return {};
        return lines_missing(kept, fresh, "kept only:    ") + lines_missing(fresh, kept, "rebuilt only: ");
    }

private:
    void open(bool in_background = false) {
        db_ = in_background ? create_stats_database(dir_.path(), {.start_maintenance = false,
                                                                  .build_query_structures = false,
                                                                  .defer_to_background = true})
                            : open_store(dir_);
        if (in_background) build_ = QueryStructureBuild::start(stats_db_file(dir_.path()), db_);
        db_->locked([&](Connection& c) {
            ctx_ = sync::sync_context_new(c, "a", [] { return std::uint64_t{1'773'144'000'000}; });
        });
    }

    sync::ChangeSet page(const Step& s) {
        sync::ChangeSet cs;
        cs.device_id = "b";
        cs.feed_id = "feed-b";
        cs.seq_to = ++page_seq_;
        for (std::uint32_t i = 0; i < 1 + s.b % 3; ++i) {
            sync::SessionRow r;
            r.uuid = fmt::format("b-{}-{}", page_seq_, i);
            r.key = fmt::format("h{}", ((s.a + i) % std::size(kPaths)) / 2 * 2);
            // Now and then a play of a device further away, which b passes on.
            r.origin_device = (s.b + i) % 5 == 0 ? "c" : "b";
            r.path_hint = kPaths[(s.a + i) % std::size(kPaths)];
            r.started_at = (s.c + i) % 3 == 0 ? kRemoteStarts[(s.c + i) % std::size(kRemoteStarts)]
                                              : kStarts[(s.c + i) % std::size(kStarts)];
            r.ended_at = r.started_at;
            r.played_duration = i == 2 ? 0.0 : 30.0 + 10 * i;
            r.was_completed = i == 1;
            r.play_hour = 8;
            r.play_weekday = 3;
            cs.sessions.push_back(r);
            sync::CounterRow n;
            n.key = r.key;
            n.device = r.origin_device;
            n.plays = 1 + s.c % 4 + i;
            n.completes = s.c % 2;
            n.play_time = 40.0 * static_cast<double>(n.plays);
            n.first_played = kStarts[0];
            n.last_played = r.started_at;
            cs.counters.push_back(n);
        }
        return cs;
    }

    TempDir dir_;
    std::shared_ptr<StatsDatabase> db_;
    std::shared_ptr<QueryStructureBuild> build_;
    std::shared_ptr<sync::SyncContext> ctx_;
    std::optional<sync::ChangeSet> last_page_;
    std::int64_t page_seq_ = 0;
};

// The first step after which the summaries differ (or none) and what they differ in.
std::pair<std::optional<std::size_t>, std::string> first_difference(const std::vector<Step>& steps) {
    Run run;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        run.apply(steps[i]);
        auto diff = run.difference(i + 1 == steps.size());
        if (!diff.empty()) return {i, diff};
    }

    return {std::nullopt, {}};
}

// Drops steps one at a time while the run still ends in a difference, until no single
// step can go or the tries run out (a failing run stays within the test's time).
std::vector<Step> shortest(std::vector<Step> steps) {
    int tries = 80;
    for (bool dropped = true; dropped && tries > 0;) {
        dropped = false;
        for (std::size_t i = steps.size(); i-- > 0 && tries-- > 0;) {
            auto fewer = steps;
            fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
            auto [at, diff] = first_difference(fewer);
            if (!at) continue;
            steps.assign(fewer.begin(), fewer.begin() + static_cast<std::ptrdiff_t>(*at + 1));
            dropped = true;
            i = std::min(i, steps.size());
        }
    }
    return steps;
}

// One run per seed, so that the runs go side by side.
class SummaryRebuild : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SummaryRebuild, RandomWritesKeepEverySummaryEqualToAFreshFill) {
    std::mt19937 rng(GetParam());
    std::vector<Step> steps;
    // Plays for about half the steps, so that there is a history for the others to move.
    for (int i = 0; i < 60; ++i)
        steps.push_back({rng() % 2 ? Play : static_cast<Kind>(rng() % kKinds), static_cast<std::uint32_t>(rng() % 1000),
                         static_cast<std::uint32_t>(rng() % 1000), static_cast<std::uint32_t>(rng() % 1000)});
    auto [at, diff] = first_difference(steps);
    if (!at) return;
    steps.resize(*at + 1);
    const auto small = shortest(steps);
    auto [_, small_diff] = first_difference(small);
    ADD_FAILURE() << "the summaries differ after\n" << describe(small) << (small_diff.empty() ? diff : small_diff);
}

INSTANTIATE_TEST_SUITE_P(Seeds, SummaryRebuild, ::testing::Range<std::uint32_t>(1, 13));

}  // namespace
}  // namespace mavelin::stats
