#include "report/aggregate.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/panic_hook.hpp"
#include "report/sections.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::report {

namespace {

using namespace sections;

class Frame {
public:
    Frame(const ReportProgress& progress, const SectionProbe& probe) : progress_(progress), probe_(probe) {}

    void say(std::string_view line) const {
        if (progress_) progress_(line);
    }

    // Runs one section; a crash of its work is reported and its default stands.
    template <class T, class F>
    T section(std::string_view name, T fallback, F&& work) const {
        // Sections take the lock one after another: without a pause between them a caller
        // waiting for it (play recording) can lose it to each next section in turn.
        stats::let_waiting_callers_in();
        try {
            if (probe_) probe_(name);
            return std::forward<F>(work)();
        } catch (const std::exception& e) {
            const std::string_view what = e.what();
            crashed(name, what.empty() ? std::string_view("unknown") : what);
        } catch (...) {
            crashed(name, "unknown");
        }
        return fallback;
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

}  // namespace

ReportData build_report_data(stats::StatsDatabase& db, ml::MusicPredictor& predictor, const ReportProgress& progress) {
    return build_report_data(db, predictor, progress, SectionProbe{});
}

ReportData build_report_data(stats::StatsDatabase& db, ml::MusicPredictor& predictor, const ReportProgress& progress,
                             const SectionProbe& probe) {
    const Timestamp start = now_utc();
    const Frame f(progress, probe);
    ReportData r;

    // Every track row, for the library size, the hidden gems and the unloved tracks: read
    // once (each is a pass over all 100k rows). A failed read stays failed, so each of the
    // three gets its default; a read a crash cut short is tried again by the next one.
    std::optional<std::vector<stats::TrackStatsRow>> by_plays;
    bool by_plays_failed = false;
    const auto rows_by_plays = [&]() -> const std::vector<stats::TrackStatsRow>* {
        if (!by_plays && !by_plays_failed) {
            try {
                by_plays = stats::all_tracks_by_play_count(db);
            } catch (const Error&) {
                by_plays_failed = true;
            }
        }
        return by_plays ? &*by_plays : nullptr;
    };

    // The analysed rows, for their count, the sound DNA, the tempo histogram, the music twin
    // and the clusters: read once. A read a crash cut short is tried again by the next
    // section that needs them.
    std::optional<SoundRows> sound;
    const auto sound_rows = [&]() -> const SoundRows& {
        if (!sound) sound = read_sound_rows(db, rows_by_plays());
        return *sound;
    };

    f.say("build_report_data: starting");
    r.meta.library_size = f.section("library_size", std::uint32_t{0}, [&] {
        const auto* rows = rows_by_plays();
        return low_32(rows ? rows->size() : 0);
    });
    f.say(fmt::format("meta: library_size = {}", r.meta.library_size));
    r.meta.features_analyzed =
        f.section("features_analyzed", std::uint32_t{0}, [&] { return sound_rows().features_analyzed; });
    f.say(fmt::format("meta: features_analyzed = {}", r.meta.features_analyzed));

    f.say("persona: starting");
    auto persona = f.section("persona_prediction", std::optional<ReportPersona>{},
                             [&] { return predicted_persona(predictor); });
    if (!persona) {
        f.say("persona: prediction unavailable \u2014 using unknown fallback");
        persona = persona_row(ml::ListenerPersona::Unknown);
    }
    r.persona = std::move(*persona);

    f.say("global: starting");
    const auto global = f.section("global_stats", stats::GlobalStats{}, [&] {
        return or_default(stats::GlobalStats{}, [&] { return stats::get_global_stats(db); });
    });
    f.say("global: got global_stats");
    const auto artists = f.section("top_artists_raw", std::vector<stats::ArtistStats>{}, [&] {
        return or_default(std::vector<stats::ArtistStats>{}, [&] { return stats::get_top_artists(db, 0xFFFFFFFFu); });
    });
    const auto albums = f.section("top_albums_raw", std::vector<stats::AlbumStats>{}, [&] {
        return or_default(std::vector<stats::AlbumStats>{}, [&] { return stats::get_top_albums(db, 0xFFFFFFFFu); });
    });
    f.say(fmt::format("global: artists={} albums={}", artists.size(), albums.size()));
    const auto totals = f.section("global_session_query", SessionTotals{}, [&] { return session_totals(db); });
    r.global = report_global(global, artists.size(), albums.size(), totals, start);

    f.say("sound_dna: starting");
    r.sound_dna = f.section("sound_dna", std::optional<SoundDna>{}, [&] { return sound_dna(sound_rows()); });
    f.say(r.sound_dna ? "sound_dna: ok" : "sound_dna: none");

    f.say("top_lists: starting");
    r.top_artists = f.section("top_artists", std::vector<ReportArtist>{}, [&] { return top_artists(artists); });
    r.top_albums = f.section("top_albums", std::vector<ReportAlbum>{}, [&] { return top_albums(albums); });
    const auto top_rows = f.section("top_tracks_raw", std::vector<stats::TrackStatsRow>{}, [&] {
        return or_default(std::vector<stats::TrackStatsRow>{}, [&] { return stats::top_tracks(db, 50); });
    });
    r.top_tracks = f.section("top_tracks", std::vector<ReportTrack>{}, [&] { return top_tracks(top_rows); });
    f.say(fmt::format("top_lists: artists={} albums={} tracks={}", r.top_artists.size(), r.top_albums.size(),
                      r.top_tracks.size()));

    f.say("timeline: starting");
    auto tl = f.section("timeline", Timeline{}, [&] { return timeline(db, now_utc()); });
    r.timeline_365 = std::move(tl.days);
    r.biggest_day = std::move(tl.biggest);
    f.say(fmt::format("timeline: {} days", r.timeline_365.size()));

    f.say("heatmap: starting");
    r.heatmap_hour_weekday = f.section("heatmap", HeatmapGrid{}, [&] { return heatmap(db); });

    f.say("genre: starting");
    r.genre_breakdown = f.section("genre", std::vector<GenreShare>{}, [&] { return genre_breakdown(db); });
    f.say("decade: starting");
    r.decade_breakdown = f.section("decade", std::vector<DecadeShare>{}, [&] { return decade_breakdown(db); });
    f.say("monthly: starting");
    auto months = f.section("monthly", Monthly{}, [&] { return monthly(db); });
    r.monthly_totals = std::move(months.totals);
    r.discovery_curve = std::move(months.discoveries);

    f.say("completion: starting");
    auto ranking = f.section("completion", Completion{}, [&] { return completion(top_rows); });
    r.completion_ranking_top = std::move(ranking.top);
    r.completion_ranking_bottom = std::move(ranking.bottom);
    f.say("hidden_gems: starting");
    r.hidden_gems = f.section("hidden_gems", std::vector<ReportTrack>{}, [&] {
        const auto* rows = rows_by_plays();
        return rows ? hidden_gems(*rows) : std::vector<ReportTrack>{};
    });
    f.say("unloved: starting");
    r.unloved = f.section("unloved", std::vector<ReportTrack>{}, [&] {
        const auto* rows = rows_by_plays();
        return rows ? unloved(*rows) : std::vector<ReportTrack>{};
    });
    f.say("last_plays: starting");
    r.last_plays = f.section("last_plays", std::vector<LastPlay>{}, [&] { return last_plays(db); });
    f.say("recommendations: starting");
    r.recommendations =
        f.section("recommendations", std::vector<ReportRecommendation>{}, [&] { return recommendations(predictor); });

    f.say("bpm_histogram: starting");
    r.bpm_histogram = f.section("bpm_histogram", std::vector<BpmBucket>{}, [&] { return bpm_histogram(sound_rows()); });
    f.say("scatter: starting");
    r.energy_brightness_scatter = f.section("scatter", std::vector<ScatterPoint>{}, [&] { return scatter(db); });
    f.say("quality: starting");
    r.quality_breakdown = f.section("quality", std::vector<QualityShare>{}, [&] { return quality_breakdown(db); });

    f.say("streaks: starting");
    r.streaks = f.section("streaks_raw", StreakSummary{}, [&] { return streaks(db); });
    f.say("musik_zwilling: starting");
    r.musik_zwilling = f.section("musik_zwilling", std::optional<ReportTrack>{},
                                 [&] { return music_twin(db, sound_rows(), r.sound_dna, r.top_tracks); });
    f.say("narrative: starting");
    r.narrative = f.section("narrative", std::vector<std::string>{}, [&] {
        return narrative({r.global, r.persona, r.top_artists, r.monthly_totals, r.streaks, r.sound_dna});
    });
    f.say("season_compare: starting");
    r.season_compare = f.section("season_compare", std::optional<SeasonCompare>{}, [&] { return season_compare(db, rows_by_plays()); });
    f.say("clusters: starting");
    r.similarity_clusters = f.section("clusters", std::vector<SimilarityCluster>{}, [&] { return clusters(sound_rows()); });
    f.say("mood: starting");
    r.mood_distribution = f.section("mood", std::vector<MoodShare>{}, [&] { return mood(db); });

    f.say("all sections done \u2014 assembling ReportData");
    r.generated_at = rfc3339_utc(start);
    return r;
}

}  // namespace mavelin::report
