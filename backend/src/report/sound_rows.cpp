#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ml/feature_array.hpp"
#include "report/sections.hpp"

namespace mavelin::report::sections {

namespace {

std::optional<double> number_of(const stats::Statement& st, int col) {
    const auto t = st.type(col);
    if (t != sqlite::ColumnType::Real && t != sqlite::ColumnType::Integer) return std::nullopt;
    return st.f64(col);
}

// The track rows' side of the join: what the sections read of each, and its path.
struct TrackSide {
    std::vector<SoundTrack> tracks;
    std::vector<std::string_view> paths;  // by index into tracks
    std::uint32_t untexted = 0;           // rows whose path is no text: never shared with a text path
    // When read here: the texts, pointed at once the record has its place (a short text
    // lives inside its string and moves with it).
    std::string path_texts;
    std::vector<std::size_t> path_ends;
    std::vector<std::string> artists;
    std::vector<std::size_t> artist_of;  // index into artists + 1, 0 for none

    void point_at_paths() {
        std::size_t begin = 0;
        for (const std::size_t end : path_ends) {
            paths.push_back(std::string_view(path_texts).substr(begin, end - begin));
            begin = end;
        }
    }
};

std::optional<TrackSide> track_side(stats::StatsDatabase& db, const std::vector<stats::TrackStatsRow>* rows) {
    if (rows) {
        TrackSide side;
        side.tracks.reserve(rows->size());
        side.paths.reserve(rows->size());
        for (const auto& r : *rows) {
            side.tracks.push_back({static_cast<std::int64_t>(r.play_count), r.artist ? &*r.artist : nullptr, true});
            side.paths.push_back(r.path);
        }
        return side;
    }
    auto side = read_locked(db, std::optional<TrackSide>{}, [](stats::Connection& conn) -> std::optional<TrackSide> {
        TrackSide s;
        auto st = conn.prepare("SELECT path, play_count, artist FROM track_stats");
        while (st.step()) {
            if (st.type(0) != sqlite::ColumnType::Text) {
                ++s.untexted;
                continue;
            }
            SoundTrack t;
            const auto plays = st.type(1);
            if (plays == sqlite::ColumnType::Null)
                t.plays = 0;
            else if (plays == sqlite::ColumnType::Integer)
                t.plays = st.i64(1);
            const auto artist = st.type(2);
            s.artist_of.push_back(artist == sqlite::ColumnType::Text ? s.artists.size() + 1 : 0);
            if (artist == sqlite::ColumnType::Text)
                s.artists.push_back(st.text(2));
            else if (artist != sqlite::ColumnType::Null)
                t.artist_readable = false;
            s.tracks.push_back(t);
            s.path_texts += st.text_view(0);
            s.path_ends.push_back(s.path_texts.size());
        }
        return s;
    });
    return side;
}

}  // namespace

SoundRows read_sound_rows(stats::StatsDatabase& db, const std::vector<stats::TrackStatsRow>* tracks) {
    SoundRows out;
    // Under the lock only copying: the chroma texts one after another in one buffer.
    std::string chroma_texts;
    std::vector<std::size_t> chroma_ends;
    // A batch of rows at a time, each under the lock on its own.
    constexpr std::int64_t kBatch = 25000;
    bool read = true;
    std::optional<std::int64_t> after;
    std::uint64_t versioned = 0;
    for (bool more = true; more && read;) {
        if (after) stats::let_waiting_callers_in();
        read = read_locked(db, false, [&](stats::Connection& conn) {
            auto st = conn.prepare(
                "SELECT path, bpm, rms, centroid, flatness, chroma, version, rowid FROM track_features "
                "WHERE rowid > ?1 ORDER BY rowid LIMIT ?2");
            st.bind(1, after.value_or(std::numeric_limits<std::int64_t>::min())).bind(2, kBatch);
            std::int64_t n = 0;
            while (st.step()) {
                SoundRow row;
                row.path_text = st.type(0) == sqlite::ColumnType::Text;
                row.path_begin = out.path_texts.size();
                if (row.path_text) out.path_texts += st.text_view(0);
                row.path_end = out.path_texts.size();
                row.bpm = number_of(st, 1);
                row.rms = number_of(st, 2);
                row.centroid = number_of(st, 3);
                row.flatness = number_of(st, 4);
                row.chroma_text = st.type(5) == sqlite::ColumnType::Text;
                if (row.chroma_text) chroma_texts += st.text_view(5);
                chroma_ends.push_back(chroma_texts.size());
                out.rows.push_back(row);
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
    }
    if (!read) return out;
    // A join that cannot read the track rows answers nothing, as the statement would.
    auto side = track_side(db, tracks);
    if (!side) return SoundRows{};
    side->point_at_paths();
    out.read = true;
    out.features_analyzed = static_cast<std::uint32_t>(versioned & 0xFFFFFFFFu);

    // The texts parse independently of each other: in parallel.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.rows.size(), 2048),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          std::vector<double> values;
                          values.reserve(16);
                          for (std::size_t i = range.begin(); i < range.end(); ++i) {
                              auto& row = out.rows[i];
                              if (!row.chroma_text) continue;
                              const std::size_t begin = i == 0 ? 0 : chroma_ends[i - 1];
                              values.clear();
                              if (ml::read_number_array(
                                      std::string_view(chroma_texts).substr(begin, chroma_ends[i] - begin), values) &&
                                  values.size() == 12) {
                                  row.chroma.emplace();
                                  std::copy(values.begin(), values.end(), row.chroma->begin());
                              }
                          }
                      });
    std::string().swap(chroma_texts);

    // The join on the path: one track row at most per path (its key), compared byte for byte.
    std::unordered_map<std::string_view, std::size_t> track_of_path;
    track_of_path.reserve(side->paths.size());
    for (std::size_t i = 0; i < side->paths.size(); ++i) track_of_path.emplace(side->paths[i], i);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, out.rows.size(), 4096),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i < range.end(); ++i) {
                              auto& row = out.rows[i];
                              if (!row.path_text) continue;
                              const auto it = track_of_path.find(out.path_of(row));
                              if (it != track_of_path.end()) row.track = it->second;
                          }
                      });
    std::vector<bool> analysed(side->tracks.size(), false);
    for (const auto& row : out.rows)
        if (row.track != SoundRow::kNoTrack) analysed[row.track] = true;
    std::uint64_t missing = side->untexted;
    for (const bool a : analysed) missing += a ? 0 : 1;
    out.unanalyzed = static_cast<std::uint32_t>(std::min<std::uint64_t>(missing, 0xFFFFFFFFu));
    out.tracks = std::move(side->tracks);
    out.owned_artists = std::move(side->artists);
    for (std::size_t i = 0; i < side->artist_of.size(); ++i)
        if (side->artist_of[i]) out.tracks[i].artist = &out.owned_artists[side->artist_of[i] - 1];

    // `bpm > 0` as SQLite answers it from the tempo index: by tempo, then row id. The rows are
    // in row order, so sorting by (tempo, position) gives that order without a lookup per entry.
    for (std::size_t i = 0; i < out.rows.size(); ++i) {
        const SoundRow& r = out.rows[i];
        if (!r.bpm || !(*r.bpm > 0)) continue;
        TempoRow t;
        t.bpm = *r.bpm;
        t.weighable = r.rms && r.centroid && r.path_text;
        t.rms = r.rms.value_or(0);
        t.centroid = r.centroid.value_or(0);
        t.key = r.chroma ? static_cast<int>(dominant_index(*r.chroma)) : -1;
        t.row = i;
        out.by_tempo.push_back(t);
    }
    std::sort(out.by_tempo.begin(), out.by_tempo.end(), [](const TempoRow& a, const TempoRow& b) {
        return a.bpm < b.bpm || (a.bpm == b.bpm && a.row < b.row);
    });
    return out;
}

}  // namespace mavelin::report::sections
