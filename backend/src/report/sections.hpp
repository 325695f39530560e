#pragma once
// The sections of the report's aggregation, one function each, in the order the frame
// (aggregate.cpp) runs them. Each turns its expected failures (an SQL error, a poisoned
// lock, a row that does not read) into its default or partial result itself and throws
// only when it crashes, which the frame's guard catches. Functions that take the store
// lock it only for their own statements; none holds it while calling a named query of the
// store or the predictor.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/error.hpp"
#include "core/text_map.hpp"
#include "core/time.hpp"
#include "ml/prediction_stats.hpp"
#include "ml/predictor.hpp"
#include "report/report_data.hpp"
#include "stats/play_totals.hpp"
#include "stats/stats_database.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"

namespace mavelin::report::sections {

// A section falls back on a page of the store that does not read as any other failure, but
// the page built around it would pass for the whole history: the run keeps the first such
// error (one run at a time) and fails on it once the sections are done (write_report).
void note_if_damaged(const Error& e) noexcept;
// The error kept since the last call, if any; clears it.
std::optional<std::string> take_damage() noexcept;

// f(Connection&) under the statistics lock; an expected failure (poisoned lock, SQL or row
// error) gives `fallback`.
template <class T, class F>
T read_locked(stats::StatsDatabase& db, T fallback, F&& f) {
    try {
        return db.locked(std::forward<F>(f));
    } catch (const Error& e) {
        note_if_damaged(e);
        return fallback;
    }
}

// A named query of the store; its failure gives `fallback`.
template <class T, class F>
T or_default(T fallback, F&& query) {
    try {
        return std::forward<F>(query)();
    } catch (const Error& e) {
        note_if_damaged(e);
        return fallback;
    }
}

using stats::for_each_id_window;
using stats::kSessionsPerBatch;
using stats::session_id_span;

inline constexpr std::array<std::string_view, 12> kKeyNames{"C",  "C#", "D",  "D#", "E",  "F",
                                                            "F#", "G",  "G#", "A",  "A#", "B"};

// The index of the largest of the 12 values, the last one among equals.
std::size_t dominant_index(const std::vector<double>& values) noexcept;
std::size_t dominant_index(const std::array<double, 12>& values) noexcept;

// Persona (section 3).
ReportPersona persona_row(ml::ListenerPersona p);
// The persona of the prediction, or nullopt when the prediction failed.
std::optional<ReportPersona> predicted_persona(ml::MusicPredictor& predictor);

// Totals and top lists (sections 4 to 7, 9 to 12). Each top list shows its first 50.
inline constexpr std::size_t kTopListLength = 50;
ReportGlobal report_global(const stats::GlobalStats& g, std::size_t artists, std::size_t albums,
                           const stats::PlayTotals& s, Timestamp start);
std::vector<ReportArtist> top_artists(const std::vector<stats::ArtistStats>& all);
std::vector<ReportAlbum> top_albums(const std::vector<stats::AlbumStats>& all);
ReportTrack report_track(const stats::TrackStatsRow& row, std::optional<double> completion_rate);
// complete / plays, or nullopt for a track never played.
std::optional<double> completion_of(const stats::TrackStatsRow& row) noexcept;
std::vector<ReportTrack> top_tracks(const std::vector<stats::TrackStatsRow>& rows);

// The analysed rows the sound sections share, read once rather than once per section:
// every track_features row in row order, each with what its track row (the track_stats
// row of the same path) says, as a join on the path pairs them. The rows are folded as
// they are read rather than kept: the sound DNA's weighted sums in row order, and the rows
// with a tempo above 0 with what the clusters and the music twin weigh of them. Of the
// copies of one song only the first analysed row is folded. Values count as they read, so
// each section still skips or refuses what it cannot read.
struct DnaSums {
    bool complete = true;  // false: a row lacks a value the sound DNA needs (no DNA at all)
    double w = 0, bpm = 0, energy = 0, brightness = 0, flatness = 0;
    std::array<double, 12> chroma{};
    std::uint32_t n = 0;
};
// A row with a tempo above 0, kept side by side in the order `bpm > 0` is delivered by
// the tempo index (tempo, then row id).
struct TempoRow {
    double bpm = 0, rms = 0, centroid = 0;
    bool weighable = false;        // rms and centroid are numbers and the path a text
    bool artist_readable = true;   // false: its track row's artist is neither NULL nor text
    int key = -1;                  // the dominant pitch class of a readable chroma, or -1
    std::uint32_t artist = kNoArtist;  // index into SoundRows::artists
    std::size_t row = 0;           // its place in row order
    std::string_view path;         // in SoundRows::paths, where weighable
    static constexpr std::uint32_t kNoArtist = static_cast<std::uint32_t>(-1);
};
// The track rows' side of the join, read once for the sound sections and the seasons:
// every row with a text path, what they read of it, found by its path.
struct TrackSide {
    static constexpr std::uint32_t kNoTrack = static_cast<std::uint32_t>(-1);
    struct Track {
        std::optional<std::int64_t> plays;  // NULL reads as 0; none: not an integer
        std::uint32_t artist = TempoRow::kNoArtist;  // a text artist, the empty one included
        bool artist_readable = true;  // false: neither NULL nor text
    };
    std::vector<Track> tracks;
    std::uint32_t untexted = 0;  // rows whose path is no text: never shared with a text path
    std::vector<std::string> artists;  // each text artist once
    std::uint32_t empty_artist = TempoRow::kNoArtist;  // the number of the empty text, if met
    TextBlocks paths;  // the keys of of_path
    // A row's number, and its artist beside it so that a pass over the sessions finds it
    // in the table's slot.
    struct Entry {
        std::uint32_t track;
        std::uint32_t artist;
    };
    // The first row of a path, as the join finds the key's one row; compared byte for byte.
    boost::unordered_flat_map<std::string_view, Entry, std::hash<std::string_view>> of_path;
    // The copies of one song (rows of one audio hash, which share its counters) under one
    // recording number, 0 to recordings - 1; a row that is no copy has none. Read from the
    // store only: rows handed in name no recordings.
    boost::unordered_flat_map<std::uint32_t, std::uint32_t> recording_of;
    std::uint32_t recordings = 0;
    static constexpr std::uint32_t kNoRecording = static_cast<std::uint32_t>(-1);
    std::uint32_t recording(std::uint32_t track) const {
        if (recording_of.empty()) return kNoRecording;
        const auto it = recording_of.find(track);
        return it == recording_of.end() ? kNoRecording : it->second;
    }

    // The track row of `path` (kNoTrack: none) and its path as kept here.
    std::pair<std::uint32_t, std::string_view> find(std::string_view path) const {
        const auto it = of_path.find(path);
        return it == of_path.end() ? std::pair(kNoTrack, std::string_view()) : std::pair(it->second.track, it->first);
    }
    // The number of the artist of `path`'s row, where it has one that is not empty.
    std::optional<std::uint32_t> named_artist_of(std::string_view path) const {
        const auto it = of_path.find(path);
        if (it == of_path.end() || it->second.artist == TempoRow::kNoArtist || it->second.artist == empty_artist)
            return std::nullopt;
        return it->second.artist;
    }
    // Adds a row, its artist already numbered; the first row of a path stays.
    void add(std::string_view path, Track t);
    // The numbers of the artists met, looked up by the text read in place.
    using ArtistNumbers = boost::unordered_flat_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;
    // The number of a text artist, given the next one when it is new; `ids` holds them.
    std::uint32_t artist_number(std::string_view artist,
                                ArtistNumbers& ids);
};
// "SELECT path, play_count, artist FROM track_stats", with each copy's recording, under
// the lock once; null where it does not read.
std::shared_ptr<const TrackSide> read_track_side(stats::StatsDatabase& db);
// The same of rows already read (all_tracks_by_play_count's).
std::shared_ptr<const TrackSide> track_side_of(const std::vector<stats::TrackStatsRow>& rows);

class SoundRows {
public:
    bool read = false;  // false: the rows could not be read (every sound section's default)
    DnaSums dna;
    std::deque<TempoRow> by_tempo;  // grows without moving what it holds
    std::uint32_t unanalyzed = 0;  // track rows no analysed row shares a path with, a song's copies once
    std::uint32_t features_analyzed = 0;  // rows with `version >= 1`, the low 32 bits of the count
    std::shared_ptr<const TrackSide> tracks;  // its artists and paths, which the rows view
    TextBlocks paths;  // the paths of analysed rows no track row shares

    const std::string* artist_of(const TempoRow& r) const noexcept {
        return r.artist == TempoRow::kNoArtist ? nullptr : &tracks->artists[r.artist];
    }
    std::string_view path_of(const TempoRow& r) const noexcept { return r.path; }
};
// Takes the lock once for the track rows, then once per batch of analysed rows; pairs and
// parses each batch outside it.
SoundRows read_sound_rows(stats::StatsDatabase& db);
SoundRows read_sound_rows(stats::StatsDatabase& db, std::shared_ptr<const TrackSide> side);

// Sound DNA (section 8): null when no track is analysed.
std::optional<SoundDna> sound_dna(const SoundRows& rows);
std::optional<SoundDna> sound_dna(stats::StatsDatabase& db);

// Timeline and heatmap (sections 13, 14). `now` gives the window's cutoff and today.
struct Timeline {
    std::vector<TimelineDay> days;
    std::optional<TimelineDay> biggest;
};
Timeline timeline(stats::StatsDatabase& db, Timestamp now);
HeatmapGrid heatmap(stats::StatsDatabase& db);

// Breakdowns (sections 15 to 17, 25).
std::vector<GenreShare> genre_breakdown(stats::StatsDatabase& db);
std::vector<DecadeShare> decade_breakdown(stats::StatsDatabase& db);
struct Monthly {
    std::vector<MonthlyTotal> totals;
    std::vector<DiscoveryMonth> discoveries;
};
Monthly monthly(stats::StatsDatabase& db, Timestamp now);
std::vector<QualityShare> quality_breakdown(stats::StatsDatabase& db);

// Track rankings (sections 18 to 22).
struct Completion {
    std::vector<CompletionEntry> top;
    std::vector<CompletionEntry> bottom;
};
Completion completion(const std::vector<stats::TrackStatsRow>& top_rows);
// What the track rows give in one pass over them: how many there are (the low 32 bits),
// the hidden gems and the unloved tracks, each ranked among every row in the order of
// all_tracks_by_play_count. Only the rows that still rank in a list are kept as the pass
// goes: most tracks of a large library pass the filters. Throws what reading the rows
// throws (sqlite::RowError for a row that does not read).
struct TrackPicks {
    std::uint32_t count = 0;
    std::vector<ReportTrack> hidden_gems;
    std::vector<ReportTrack> unloved;
};
TrackPicks pick_tracks(stats::StatsDatabase& db);
std::vector<LastPlay> last_plays(stats::StatsDatabase& db);
// The predictor's best twenty, without the tracks the user hid from the recommendations.
std::vector<ReportRecommendation> recommendations(ml::MusicPredictor& predictor);

// Sound charts (sections 23, 24, 30, 31).
std::size_t bpm_bucket_index(double bpm) noexcept;
std::string_view tempo_band(double bpm) noexcept;
std::vector<BpmBucket> bpm_histogram(const SoundRows& rows);
std::vector<BpmBucket> bpm_histogram(stats::StatsDatabase& db);
std::vector<ScatterPoint> scatter(stats::StatsDatabase& db);
std::vector<SimilarityCluster> clusters(const SoundRows& rows);
std::vector<SimilarityCluster> clusters(stats::StatsDatabase& db);
std::vector<MoodShare> mood(stats::StatsDatabase& db);

// Streaks, music twin, seasons (sections 26, 27, 29).
StreakSummary streaks(stats::StatsDatabase& db, Timestamp now);
double twin_distance(double bpm, double energy, double centroid, const SoundDna& avg) noexcept;
// `db` only for the statistics of a twin that is no top track.
std::optional<ReportTrack> music_twin(stats::StatsDatabase& db, const SoundRows& rows,
                                      const std::optional<SoundDna>& dna, const std::vector<ReportTrack>& top);
std::optional<ReportTrack> music_twin(stats::StatsDatabase& db, const std::optional<SoundDna>& dna,
                                      const std::vector<ReportTrack>& top);
// The statement of one season's hours and top artist, the months written into its text.
std::string season_sql(std::string_view months);
// `tracks` (every track row, as all_tracks_by_play_count reads them) spares reading the
// artists of the paths; without it they are read. Takes the lock per batch of sessions.
std::optional<SeasonCompare> season_compare(stats::StatsDatabase& db);
std::optional<SeasonCompare> season_compare(stats::StatsDatabase& db, const std::vector<stats::TrackStatsRow>* tracks,
                                           std::int64_t sessions_per_batch = kSessionsPerBatch);
// The same on three connections that read one state (the report's own), side by side:
// the sums on `sums`, the artists' plays in two halves on the other two; reads the
// artists itself. Takes each connection's lock once; blocks until all three are done.
std::optional<SeasonCompare> season_compare(stats::StatsDatabase& sums, stats::StatsDatabase& counts_low,
                                           stats::StatsDatabase& counts_high);
// The same with the track rows `track_rows` gives (called once, on the caller's thread,
// while the first connection reads the span; null: they did not read), so that the
// report reads them once for the seasons and the sound sections.
std::optional<SeasonCompare> season_compare(stats::StatsDatabase& sums, stats::StatsDatabase& counts_low,
                                           stats::StatsDatabase& counts_high,
                                           const std::function<std::shared_ptr<const TrackSide>()>& track_rows);
// The single pass of the first form over track rows already read (null: none).
std::optional<SeasonCompare> season_compare(stats::StatsDatabase& db, std::shared_ptr<const TrackSide> side,
                                           std::int64_t sessions_per_batch);

// Narrative (section 28): computes nothing from the store.
struct NarrativeInput {
    const ReportGlobal& global;
    const ReportPersona& persona;
    const std::vector<ReportArtist>& top_artists;
    const std::vector<MonthlyTotal>& monthly;
    const StreakSummary& streaks;
    const std::optional<SoundDna>& sound_dna;
};
std::vector<std::string> narrative(const NarrativeInput& in);

}  // namespace mavelin::report::sections
