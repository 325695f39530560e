#include "report/aggregate.hpp"

#include <cstdio>
#include <exception>
#include <future>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/panic_hook.hpp"
#include "core/text_map.hpp"
#include "library/library_database.hpp"
#include "ml/predictor.hpp"
#include "lib/glibc/free_memory.hpp"
#include "report/sections.hpp"
#include "report/store_snapshot.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::report {

namespace sections {

namespace {
std::mutex g_damage_mutex;
std::optional<std::string> g_damage;
}  // namespace

void note_if_damaged(const Error& e) noexcept {
    const auto* db_error = dynamic_cast<const sqlite::Error*>(&e);
    if (!db_error || !db_error->damaged()) return;
    try {
        std::lock_guard lock(g_damage_mutex);
        if (!g_damage) g_damage = e.what();
    } catch (...) {
    }
}

std::optional<std::string> take_damage() noexcept {
    std::lock_guard lock(g_damage_mutex);
    return std::exchange(g_damage, std::nullopt);
}

}  // namespace sections

namespace {

using namespace sections;

// What one section gave: its value, or its default and what it crashed with.
template <class T>
struct Outcome {
    T value;
    std::optional<std::string> crash;
};

// A section's outcome, computed on one thread and taken on another.
template <class T>
class Due {
public:
    Due() : later_(promise_.get_future().share()) {}
    void set(Outcome<T> o) { promise_.set_value(std::move(o)); }
    const Outcome<T>& get() const { return later_.get(); }

private:
    std::promise<Outcome<T>> promise_;
    std::shared_future<Outcome<T>> later_;
};

class Frame {
public:
    Frame(const ReportProgress& progress, const SectionProbe& probe) : progress_(progress), probe_(probe) {}

    void say(std::string_view line) const {
        if (progress_) progress_(line);
    }

    // Runs one section's work; a crash of it leaves the default and its message. `shared`
    // says whether the work reads through the shared store lock: without a pause between
    // two such sections a caller waiting for it (play recording) can lose it to each next
    // section in turn.
    template <class T, class F>
    Outcome<T> run(std::string_view name, T fallback, bool shared, F&& work) const {
        if (shared) stats::let_waiting_callers_in();
        try {
            if (probe_) probe_(name);
            return {std::forward<F>(work)(), std::nullopt};
        } catch (const std::exception& e) {
            const std::string_view what = e.what();
            return {std::move(fallback), std::string(what.empty() ? std::string_view("unknown") : what)};
        } catch (...) {
            return {std::move(fallback), std::string("unknown")};
        }
    }

    // A section's value, its crash reported first: on the caller's thread, in section order.
    template <class T>
    const T& take(std::string_view name, const Outcome<T>& o) const {
        if (o.crash) crashed(name, *o.crash);
        return o.value;
    }
    template <class T>
    const T& take(std::string_view name, const Due<T>& due) const {
        return take(name, due.get());
    }

private:
    static void crashed(std::string_view name, std::string_view message) {
        // The panic log keeps its entry as for any crash; stderr gets the report's own line.
        report_panic(message, fmt::format("report::{}", name));
        const std::string line = fmt::format("[report::{}] panic: {} \u2014 falling back to defaults\n", name, message);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

    const ReportProgress& progress_;
    const SectionProbe& probe_;
};

std::uint32_t low_32(std::size_t n) noexcept { return static_cast<std::uint32_t>(n & 0xFFFFFFFFu); }

// The sections' work goes to a few threads, each reading on a connection of its own:
//  0: every track row, the library size, the hidden gems and the unloved tracks;
//  2 first: the path, play count and artist of every track row, for the seasons and the
//     sound sections;
//  1, 5 and 6: the seasons (the longest pass: its sums in order, its counts in two halves);
//  2: the analysed rows and the sound sections, the music twin last (it needs the top tracks);
//  3: the totals, the top lists, the timeline, the breakdowns and the other store reads;
//  4: the predictor's two.
constexpr std::size_t kReaders = 7;

}  // namespace

ReportData build_report_data(stats::StatsDatabase& db, ml::MusicPredictor& predictor, const ReportProgress& progress) {
    return build_report_data(db, predictor, progress, SectionProbe{});
}

ReportData build_report_data(stats::StatsDatabase& db, ml::MusicPredictor& predictor, const ReportProgress& progress,
                             const SectionProbe& probe, Timestamp now) {
    const Timestamp start = now;
    const Frame f(progress, probe);
    ReportData r;

    f.say("build_report_data: starting");

    // Without the private connections every thread reads through the shared store, each
    // statement under its lock as before.
    std::vector<stats::StatsDatabase> readers = open_snapshot_readers(db, kReaders);
    const bool shared = readers.empty();
    const auto reader = [&](std::size_t i) -> stats::StatsDatabase& { return shared ? db : readers[i]; };
    // A thread closes its connections once done: each holds a read transaction, which
    // keeps a checkpoint from getting past it, and closing goes side by side as well.
    const auto done_with = [&](std::initializer_list<std::size_t> used) {
        if (shared) return;
        for (const auto i : used) readers[i] = stats::StatsDatabase(nullptr);
    };
    // On a private connection a pass need not go in batches: no one else waits for its lock.
    const std::int64_t per_batch = shared ? kSessionsPerBatch : std::numeric_limits<std::int64_t>::max();

    Due<std::uint32_t> library_size;
    Due<std::vector<ReportTrack>> hidden, unloved_tracks;
    Due<std::optional<SeasonCompare>> seasons;
    Due<std::uint32_t> features_analyzed;
    Due<std::optional<SoundDna>> dna;
    Due<std::vector<BpmBucket>> bpm;
    Due<std::vector<SimilarityCluster>> cluster_list;
    Due<std::optional<ReportTrack>> twin;
    Due<std::optional<ReportPersona>> persona_due;
    Due<std::vector<ReportRecommendation>> recommended;
    Due<stats::GlobalStats> global_due;
    // Of every artist and album only the count leaves their thread: the top lists are made
    // there.
    Due<std::size_t> artists_due;
    Due<std::size_t> albums_due;
    Due<stats::PlayTotals> totals_due;
    Due<std::vector<ReportArtist>> top_artists_due;
    Due<std::vector<ReportAlbum>> top_albums_due;
    Due<std::vector<stats::TrackStatsRow>> top_rows_due;
    Due<std::vector<ReportTrack>> top_tracks_due;
    Due<Timeline> timeline_due;
    Due<HeatmapGrid> heatmap_due;
    Due<std::vector<GenreShare>> genre_due;
    Due<std::vector<DecadeShare>> decade_due;
    Due<Monthly> monthly_due;
    Due<Completion> completion_due;
    Due<std::vector<LastPlay>> last_plays_due;
    Due<std::vector<ScatterPoint>> scatter_due;
    Due<std::vector<QualityShare>> quality_due;
    Due<StreakSummary> streaks_due;
    Due<std::vector<MoodShare>> mood_due;

    auto tracks_lane = std::async(std::launch::async, [&] {
        auto& rdb = reader(0);
        // Every track row, passed over once for the library size, the hidden gems and the
        // unloved tracks. A failed read stays failed, so each gets its default; a read a
        // crash cut short is tried again by the next one.
        std::optional<TrackPicks> picks;
        bool failed = false;
        const auto picked = [&]() -> TrackPicks* {
            if (!picks && !failed) {
                try {
                    picks = pick_tracks(rdb);
                } catch (const Error&) {
                    failed = true;
                }
            }
            return picks ? &*picks : nullptr;
        };
        library_size.set(f.run("library_size", std::uint32_t{0}, shared, [&] {
            const auto* p = picked();
            return p ? p->count : 0;
        }));
        hidden.set(f.run("hidden_gems", std::vector<ReportTrack>{}, false, [&] {
            auto* p = picked();
            return p ? std::move(p->hidden_gems) : std::vector<ReportTrack>{};
        }));
        unloved_tracks.set(f.run("unloved", std::vector<ReportTrack>{}, false, [&] {
            auto* p = picked();
            return p ? std::move(p->unloved) : std::vector<ReportTrack>{};
        }));
        done_with({0});
    });

    // The path, play count and artist of every track row, read once for the seasons and the
    // sound sections (on the connection of the latter, which start with it) rather than by
    // each: the same rows either way, held once.
    std::shared_future<std::shared_ptr<const TrackSide>> track_rows =
        std::async(std::launch::async, [&] { return read_track_side(reader(2)); }).share();

    auto seasons_lane = std::async(std::launch::async, [&] {
        seasons.set(f.run("season_compare", std::optional<SeasonCompare>{}, shared, [&] {
            return shared ? season_compare(db, track_rows.get(), per_batch)
                          : season_compare(readers[1], readers[5], readers[6], [&] { return track_rows.get(); });
        }));
        done_with({1, 5, 6});
    });

    auto predictor_lane = std::async(std::launch::async, [&] {
        std::optional<ReportPredictor> asked_at;
        auto& asked = asked_at.emplace(predictor, shared ? nullptr : &readers[4]);
        const bool through_shared = &asked.get() == &predictor;
        persona_due.set(f.run("persona_prediction", std::optional<ReportPersona>{}, through_shared,
                              [&] { return predicted_persona(asked.get()); }));
        recommended.set(f.run("recommendations", std::vector<ReportRecommendation>{}, through_shared,
                              [&] { return recommendations(asked.get()); }));
        asked.hand_back();
        asked_at.reset();
        done_with({4});
    });

    auto store_lane = std::async(std::launch::async, [&] {
        auto& rdb = reader(3);
        global_due.set(f.run("global_stats", stats::GlobalStats{}, shared, [&] {
            return or_default(stats::GlobalStats{}, [&] { return stats::get_global_stats(rdb); });
        }));
        // Of every artist and album only the first are kept, as the top lists show them,
        // and the rest counted; a row that does not read voids both, as the whole list would.
        std::vector<stats::ArtistStats> artists;
        std::vector<stats::AlbumStats> albums;
        const auto first_and_count = [&](auto& kept, auto&& each) {
            std::remove_reference_t<decltype(kept)> first;
            std::size_t n = 0;
            const bool read = or_default(false, [&] {
                each([&](auto& row) {
                    if (first.size() < kTopListLength) first.push_back(std::move(row));
                    ++n;
                });
                return true;
            });
            if (!read) return std::size_t{0};
            kept = std::move(first);
            return n;
        };
        artists_due.set(f.run("top_artists_raw", std::size_t{0}, shared, [&] {
            return first_and_count(artists, [&](auto&& keep) {
                stats::for_each_top_artist(rdb, 0xFFFFFFFFu, [&](stats::ArtistStats& a) { keep(a); });
            });
        }));
        albums_due.set(f.run("top_albums_raw", std::size_t{0}, shared, [&] {
            return first_and_count(albums, [&](auto&& keep) {
                stats::for_each_top_album(rdb, 0xFFFFFFFFu, [&](stats::AlbumStats& a) { keep(a); });
            });
        }));
        totals_due.set(f.run("global_session_query", stats::PlayTotals{}, shared,
                             [&] { return stats::play_totals(rdb, per_batch); }));
        top_artists_due.set(
            f.run("top_artists", std::vector<ReportArtist>{}, false, [&] { return top_artists(artists); }));
        top_albums_due.set(f.run("top_albums", std::vector<ReportAlbum>{}, false, [&] { return top_albums(albums); }));
        std::vector<stats::ArtistStats>().swap(artists);
        std::vector<stats::AlbumStats>().swap(albums);
        top_rows_due.set(f.run("top_tracks_raw", std::vector<stats::TrackStatsRow>{}, shared, [&] {
            return or_default(std::vector<stats::TrackStatsRow>{}, [&] { return stats::top_recordings(rdb, 50); });
        }));
        const auto& top_rows = top_rows_due.get().value;
        top_tracks_due.set(
            f.run("top_tracks", std::vector<ReportTrack>{}, false, [&] { return top_tracks(top_rows); }));
        timeline_due.set(f.run("timeline", Timeline{}, shared, [&] { return timeline(rdb, start); }));
        heatmap_due.set(f.run("heatmap", HeatmapGrid{}, shared, [&] { return heatmap(rdb); }));
        genre_due.set(f.run("genre", std::vector<GenreShare>{}, shared, [&] { return genre_breakdown(rdb); }));
        decade_due.set(f.run("decade", std::vector<DecadeShare>{}, shared, [&] { return decade_breakdown(rdb); }));
        monthly_due.set(f.run("monthly", Monthly{}, shared, [&] { return monthly(rdb, start); }));
        completion_due.set(f.run("completion", Completion{}, false, [&] { return completion(top_rows); }));
        last_plays_due.set(f.run("last_plays", std::vector<LastPlay>{}, shared, [&] { return last_plays(rdb); }));
        scatter_due.set(f.run("scatter", std::vector<ScatterPoint>{}, shared, [&] { return scatter(rdb); }));
        quality_due.set(f.run("quality", std::vector<QualityShare>{}, shared, [&] { return quality_breakdown(rdb); }));
        streaks_due.set(f.run("streaks_raw", StreakSummary{}, shared, [&] { return streaks(rdb, start); }));
        mood_due.set(f.run("mood", std::vector<MoodShare>{}, shared, [&] { return mood(rdb); }));
        done_with({3});
    });

    // Started after the store's thread, whose top tracks it waits for: a thread only ever
    // waits for one started before it.
    auto sound_lane = std::async(std::launch::async, [&] {
        auto& rdb = reader(2);
        // Read once for the analysed count, the sound DNA, the tempo histogram, the music
        // twin and the clusters; a read a crash cut short is tried again by the next one.
        std::optional<SoundRows> sound;
        const auto sound_rows = [&]() -> const SoundRows& {
            if (!sound) sound = read_sound_rows(rdb, track_rows.get());
            return *sound;
        };
        features_analyzed.set(f.run("features_analyzed", std::uint32_t{0}, shared,
                                    [&] { return sound_rows().features_analyzed; }));
        dna.set(f.run("sound_dna", std::optional<SoundDna>{}, false, [&] { return sound_dna(sound_rows()); }));
        bpm.set(f.run("bpm_histogram", std::vector<BpmBucket>{}, false, [&] { return bpm_histogram(sound_rows()); }));
        cluster_list.set(
            f.run("clusters", std::vector<SimilarityCluster>{}, false, [&] { return clusters(sound_rows()); }));
        const auto& dna_now = dna.get().value;
        const auto& top_now = top_tracks_due.get().value;
        twin.set(f.run("musik_zwilling", std::optional<ReportTrack>{}, shared,
                       [&] { return music_twin(rdb, sound_rows(), dna_now, top_now); }));
        sound.reset();
        // The track rows are read on this connection, also where every section here crashed.
        track_rows.wait();
        done_with({2});
    });

    // The lines and the crash reports on this thread, in section order, as each outcome
    // is ready; no lock is held here.
    r.meta.library_size = f.take("library_size", library_size);
    f.say(fmt::format("meta: library_size = {}", r.meta.library_size));
    r.meta.features_analyzed = f.take("features_analyzed", features_analyzed);
    f.say(fmt::format("meta: features_analyzed = {}", r.meta.features_analyzed));

    f.say("persona: starting");
    auto persona = f.take("persona_prediction", persona_due);
    if (!persona) {
        f.say("persona: prediction unavailable \u2014 using unknown fallback");
        persona = persona_row(ml::ListenerPersona::Unknown);
    }
    r.persona = std::move(*persona);

    f.say("global: starting");
    const auto global = f.take("global_stats", global_due);
    f.say("global: got global_stats");
    const std::size_t artists = f.take("top_artists_raw", artists_due);
    const std::size_t albums = f.take("top_albums_raw", albums_due);
    f.say(fmt::format("global: artists={} albums={}", artists, albums));
    const auto totals = f.take("global_session_query", totals_due);
    r.global = report_global(global, artists, albums, totals, start);

    f.say("sound_dna: starting");
    r.sound_dna = f.take("sound_dna", dna);
    f.say(r.sound_dna ? "sound_dna: ok" : "sound_dna: none");

    f.say("top_lists: starting");
    r.top_artists = f.take("top_artists", top_artists_due);
    r.top_albums = f.take("top_albums", top_albums_due);
    f.take("top_tracks_raw", top_rows_due);
    r.top_tracks = f.take("top_tracks", top_tracks_due);
    f.say(fmt::format("top_lists: artists={} albums={} tracks={}", r.top_artists.size(), r.top_albums.size(),
                      r.top_tracks.size()));

    f.say("timeline: starting");
    auto tl = f.take("timeline", timeline_due);
    r.timeline_365 = std::move(tl.days);
    r.biggest_day = std::move(tl.biggest);
    f.say(fmt::format("timeline: {} days", r.timeline_365.size()));

    f.say("heatmap: starting");
    r.heatmap_hour_weekday = f.take("heatmap", heatmap_due);

    f.say("genre: starting");
    r.genre_breakdown = f.take("genre", genre_due);
    f.say("decade: starting");
    r.decade_breakdown = f.take("decade", decade_due);
    f.say("monthly: starting");
    auto months = f.take("monthly", monthly_due);
    r.monthly_totals = std::move(months.totals);
    r.discovery_curve = std::move(months.discoveries);

    f.say("completion: starting");
    auto ranking = f.take("completion", completion_due);
    r.completion_ranking_top = std::move(ranking.top);
    r.completion_ranking_bottom = std::move(ranking.bottom);
    f.say("hidden_gems: starting");
    r.hidden_gems = f.take("hidden_gems", hidden);
    f.say("unloved: starting");
    r.unloved = f.take("unloved", unloved_tracks);
    f.say("last_plays: starting");
    r.last_plays = f.take("last_plays", last_plays_due);
    f.say("recommendations: starting");
    r.recommendations = f.take("recommendations", recommended);

    f.say("bpm_histogram: starting");
    r.bpm_histogram = f.take("bpm_histogram", bpm);
    f.say("scatter: starting");
    r.energy_brightness_scatter = f.take("scatter", scatter_due);
    f.say("quality: starting");
    r.quality_breakdown = f.take("quality", quality_due);

    f.say("streaks: starting");
    r.streaks = f.take("streaks_raw", streaks_due);
    f.say("musik_zwilling: starting");
    r.musik_zwilling = f.take("musik_zwilling", twin);
    f.say("narrative: starting");
    const auto told = f.run("narrative", std::vector<std::string>{}, false, [&] {
        return narrative({r.global, r.persona, r.top_artists, r.monthly_totals, r.streaks, r.sound_dna});
    });
    r.narrative = f.take("narrative", told);
    f.say("season_compare: starting");
    r.season_compare = f.take("season_compare", seasons);
    f.say("clusters: starting");
    r.similarity_clusters = f.take("clusters", cluster_list);
    f.say("mood: starting");
    r.mood_distribution = f.take("mood", mood_due);

    for (auto* lane : {&tracks_lane, &seasons_lane, &predictor_lane, &store_lane, &sound_lane}) lane->get();
    track_rows = {};
    // The lanes' rows and statements are gone by now, freed into the arenas of their threads.
    glibc::return_free_memory();
    f.say("all sections done \u2014 assembling ReportData");
    r.generated_at = rfc3339_utc(start);
    return r;
}

void count_library(ReportData& data, library::LibraryDatabase& library, stats::StatsDatabase& db) {
    std::int64_t tracks = 0;
    std::uint64_t with_features = 0;
    try {
        // The analysed paths kept in blocks and a set of views into them, rather than a
        // string each; read on a connection of the report's own where there is one, so
        // play recording does not wait for the pass.
        TextBlocks texts;
        boost::unordered_flat_set<std::string_view, std::hash<std::string_view>> analysed;
        std::vector<stats::StatsDatabase> own = open_snapshot_readers(db, 1);
        (own.empty() ? db : own.front()).locked([&](stats::Connection& c) {
            auto st = c.prepare("SELECT path FROM track_features WHERE version >= 1");
            while (st.step()) {
                if (st.type(0) != sqlite::ColumnType::Text) continue;
                // The path is the table's key: no second row of one to look up first.
                analysed.insert(texts.add(st.text_view(0)));
            }
        });
        own.clear();

        tracks = library.track_count();
        library.locked([&](sqlite::Connection& c) {
            auto st = c.prepare("SELECT path FROM library_tracks");
            while (st.step())
                if (st.type(0) == sqlite::ColumnType::Text) with_features += analysed.count(st.text_view(0));
        });
    } catch (const std::exception& e) {
        log::error("[report] library counts not read, the statistics' stand: {}", e.what());
        return;
    }
    data.meta.library_size = low_32(static_cast<std::size_t>(std::max<std::int64_t>(tracks, 0)));
    data.global.tracks_in_library = data.meta.library_size;
    data.meta.features_analyzed = low_32(with_features);
}

}  // namespace mavelin::report
