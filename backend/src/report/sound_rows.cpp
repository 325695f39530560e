#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/text_map.hpp"
#include "ml/feature_array.hpp"
#include "report/sections.hpp"
#include "stats/audio_hash.hpp"
#include "stats/top_lists.hpp"

namespace mavelin::report::sections {

namespace {

std::optional<double> number_of(const stats::Statement& st, int col) {
    const auto t = st.type(col);
    if (t != sqlite::ColumnType::Real && t != sqlite::ColumnType::Integer) return std::nullopt;
    return st.f64(col);
}

// One batch of analysed rows as read, before it is folded.
struct BatchRow {
    std::optional<double> bpm, rms, centroid, flatness;  // none where the value is no number
    bool chroma_text = false;
    std::optional<std::array<double, 12>> chroma;  // a text of exactly 12 numbers
    bool path_text = false;
    std::size_t path_end = 0, chroma_end = 0;  // in the batch's texts
    std::uint32_t track = TrackSide::kNoTrack;
    std::string_view track_path;  // the path as the track rows keep it, where one was found
};
struct Batch {
    std::vector<BatchRow> rows;
    std::string paths, chromas;

    void clear() {
        rows.clear();
        paths.clear();
        chromas.clear();
    }
    std::string_view path(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : rows[i - 1].path_end;
        return std::string_view(paths).substr(begin, rows[i].path_end - begin);
    }
    std::string_view chroma(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : rows[i - 1].chroma_end;
        return std::string_view(chromas).substr(begin, rows[i].chroma_end - begin);
    }
};

// The chroma texts parse, and the paths find their track rows, independently of each
// other: in parallel.
void pair_and_parse(Batch& batch, const TrackSide& side) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, batch.rows.size(), 512),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          std::vector<double> values;
                          values.reserve(16);
                          for (std::size_t i = range.begin(); i < range.end(); ++i) {
                              auto& row = batch.rows[i];
                              if (row.path_text) std::tie(row.track, row.track_path) = side.find(batch.path(i));
                              if (!row.chroma_text) continue;
                              values.clear();
                              if (ml::read_number_array(batch.chroma(i), values) && values.size() == 12) {
                                  row.chroma.emplace();
                                  std::copy(values.begin(), values.end(), row.chroma->begin());
                              }
                          }
                      });
}

// The sound DNA's sums take the rows in row order, as a pass over the table adds them.
void add_to_dna(DnaSums& s, const BatchRow& row, const TrackSide::Track* track) {
    if (!s.complete) return;
    if (!row.bpm || !row.rms || !row.centroid || !row.flatness || !row.chroma_text || (track && !track->plays)) {
        s.complete = false;
        return;
    }
    const double bpm = *row.bpm, energy = *row.rms, brightness = *row.centroid, flatness = *row.flatness;
    const std::int64_t plays = track ? *track->plays : 0;
    // Heavily played tracks count more, dampened so a few of them cannot drown the rest.
    const double w = std::sqrt(static_cast<double>(std::max<std::int64_t>(plays, 0)) + 1.0);
    if (bpm > 0) s.bpm += bpm * w;
    s.energy += energy * w;
    s.brightness += brightness * w;
    s.flatness += flatness * w;
    s.w += w;
    ++s.n;
    if (row.chroma)
        for (std::size_t i = 0; i < 12; ++i) s.chroma[i] += (*row.chroma)[i] * w;
}

}  // namespace

void TrackSide::add(std::string_view path, Track t) {
    // The path is the table's key: a second row of one is not met, so its copy is not
    // worth a look-up first.
    of_path.try_emplace(paths.add(path), Entry{static_cast<std::uint32_t>(tracks.size()), t.artist});
    tracks.push_back(t);
}

std::uint32_t TrackSide::artist_number(std::string_view artist, ArtistNumbers& ids) {
    // A library has far fewer artists than tracks: each name is kept once, and a name met
    // before is found without a copy of it.
    if (const auto it = ids.find(artist); it != ids.end()) return it->second;
    const auto number = static_cast<std::uint32_t>(artists.size());
    ids.emplace(std::string(artist), number);
    artists.emplace_back(artist);
    if (artist.empty()) empty_artist = number;
    return number;
}

std::shared_ptr<const TrackSide> read_track_side(stats::StatsDatabase& db) {
    return read_locked(db, std::shared_ptr<const TrackSide>{}, [&](stats::Connection& conn) {
        auto side = std::make_shared<TrackSide>();
        TrackSide& s = *side;
        TrackSide::ArtistNumbers artist_ids;
        TrackSide::ArtistNumbers recording_ids;  // by audio hash
        const bool copies = stats::prepare_recording_copies(db, conn);
        auto st = conn.prepare(copies ? "SELECT path, play_count, artist, " MAVELIN_RECORDING_OF("audio_hash")
                                        " FROM track_stats"
                                      : "SELECT path, play_count, artist, NULL FROM track_stats");
        while (st.step()) {
            if (st.type(0) != sqlite::ColumnType::Text) {
                ++s.untexted;
                continue;
            }
            TrackSide::Track t;
            const auto plays = st.type(1);
            if (plays == sqlite::ColumnType::Null)
                t.plays = 0;
            else if (plays == sqlite::ColumnType::Integer)
                t.plays = st.i64(1);
            const auto artist = st.type(2);
            if (artist == sqlite::ColumnType::Text) {
                t.artist = s.artist_number(st.text_view(2), artist_ids);
            } else if (artist != sqlite::ColumnType::Null) {
                t.artist_readable = false;
            }
            if (st.type(3) == sqlite::ColumnType::Text) {
                const auto [it, added] = recording_ids.try_emplace(std::string(st.text_view(3)), s.recordings);
                if (added) ++s.recordings;
                s.recording_of.emplace(static_cast<std::uint32_t>(s.tracks.size()), it->second);
            }
            s.add(st.text_view(0), t);
        }
        return std::shared_ptr<const TrackSide>(std::move(side));
    });
}

std::shared_ptr<const TrackSide> track_side_of(const std::vector<stats::TrackStatsRow>& rows) {
    auto side = std::make_shared<TrackSide>();
    TrackSide::ArtistNumbers artist_ids;
    for (const auto& r : rows) {
        TrackSide::Track t;
        t.plays = r.play_count;
        if (r.artist) t.artist = side->artist_number(*r.artist, artist_ids);
        side->add(r.path, t);
    }
    return side;
}


SoundRows read_sound_rows(stats::StatsDatabase& db) { return read_sound_rows(db, read_track_side(db)); }

SoundRows read_sound_rows(stats::StatsDatabase& db, std::shared_ptr<const TrackSide> side) {
    // A join that cannot read the track rows answers nothing, as the statement would.
    if (!side) return SoundRows{};

    SoundRows out;
    // The paths the track rows give stay where they are; only those of no track row are
    // added.
    out.tracks = side;
    std::vector<bool> analysed(side->tracks.size(), false);
    // Copies of one song carry its counters: analysed twice (a song kept in an album's folder
    // and a compilation's), it is one sample of its plays' weight and one track of the tempo
    // chart and the clusters, its first analysed copy's.
    std::vector<bool> recording_analysed(side->recordings, false);
    std::size_t position = 0;
    const auto fold = [&](const Batch& batch) {
        for (std::size_t i = 0; i < batch.rows.size(); ++i, ++position) {
            const BatchRow& r = batch.rows[i];
            const TrackSide::Track* track = r.track == TrackSide::kNoTrack ? nullptr : &side->tracks[r.track];
            bool sampled = false;
            if (track) {
                analysed[r.track] = true;
                if (const auto rec = side->recording(r.track); rec != TrackSide::kNoRecording) {
                    sampled = recording_analysed[rec];
                    recording_analysed[rec] = true;
                }
            }
            if (sampled) continue;
            add_to_dna(out.dna, r, track);
            if (!r.bpm || !(*r.bpm > 0)) continue;
            TempoRow t;
            t.bpm = *r.bpm;
            t.weighable = r.rms && r.centroid && r.path_text;
            t.rms = r.rms.value_or(0);
            t.centroid = r.centroid.value_or(0);
            t.key = r.chroma ? static_cast<int>(dominant_index(*r.chroma)) : -1;
            if (track) {
                t.artist = track->artist;
                t.artist_readable = track->artist_readable;
            }
            t.row = position;
            if (t.weighable) t.path = track ? r.track_path : out.paths.add(batch.path(i));
            out.by_tempo.push_back(t);
        }
    };

    // A batch of rows at a time, each under the lock on its own; only the copying happens
    // under it, and only one batch's texts and parsed values are held at a time (a few MB).
    constexpr std::int64_t kBatch = 8192;
    Batch batch;
    bool read = true;
    std::optional<std::int64_t> after;
    std::uint64_t versioned = 0;
    for (bool more = true; more && read;) {
        if (after) stats::let_waiting_callers_in();
        batch.clear();
        read = read_locked(db, false, [&](stats::Connection& conn) {
            auto st = conn.prepare(
                "SELECT path, bpm, rms, centroid, flatness, chroma, version, rowid FROM track_features "
                "WHERE rowid > ?1 ORDER BY rowid LIMIT ?2");
            st.bind(1, after.value_or(std::numeric_limits<std::int64_t>::min())).bind(2, kBatch);
            std::int64_t n = 0;
            while (st.step()) {
                BatchRow row;
                row.path_text = st.type(0) == sqlite::ColumnType::Text;
                if (row.path_text) batch.paths += st.text_view(0);
                row.path_end = batch.paths.size();
                row.bpm = number_of(st, 1);
                row.rms = number_of(st, 2);
                row.centroid = number_of(st, 3);
                row.flatness = number_of(st, 4);
                row.chroma_text = st.type(5) == sqlite::ColumnType::Text;
                if (row.chroma_text) batch.chromas += st.text_view(5);
                row.chroma_end = batch.chromas.size();
                batch.rows.push_back(row);
                // `version >= 1` as SQLite compares: a text or blob is above any number.
                const auto version = st.type(6);
                if (version == sqlite::ColumnType::Text || version == sqlite::ColumnType::Blob ||
                    (version != sqlite::ColumnType::Null && st.f64(6) >= 1))
                    ++versioned;
                after = st.i64(7);
                ++n;
            }
            more = n == kBatch;
            return true;
        });
        if (!read) break;
        pair_and_parse(batch, *side);
        fold(batch);
    }
    if (!read) return SoundRows{};
    out.read = true;
    out.features_analyzed = static_cast<std::uint32_t>(versioned & 0xFFFFFFFFu);
    // A song is still to analyse when none of its copies is: a phone's copy of a song
    // analysed here has nothing left to analyse, and two unanalysed copies are one song.
    std::uint64_t missing = side->untexted;
    std::vector<bool> recording_missing(side->recordings, false);
    for (std::uint32_t t = 0; t < analysed.size(); ++t) {
        if (analysed[t]) continue;
        const auto rec = side->recording(t);
        if (rec == TrackSide::kNoRecording) {
            ++missing;
        } else if (!recording_analysed[rec] && !recording_missing[rec]) {
            recording_missing[rec] = true;
            ++missing;
        }
    }
    out.unanalyzed = static_cast<std::uint32_t>(std::min<std::uint64_t>(missing, 0xFFFFFFFFu));

    // `bpm > 0` as SQLite answers it from the tempo index: by tempo, then row id. The rows are
    // in row order, so sorting by (tempo, position) gives that order without a lookup per entry.
    std::sort(out.by_tempo.begin(), out.by_tempo.end(), [](const TempoRow& a, const TempoRow& b) {
        return a.bpm < b.bpm || (a.bpm == b.bpm && a.row < b.row);
    });
    return out;
}

}  // namespace mavelin::report::sections
