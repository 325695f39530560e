#include "stats/analysis_tables.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/time.hpp"
#include "stats/query_rows.hpp"

namespace mavelin::stats {

namespace {

FeatureRow read_features(const Statement& s, int c) {
    return FeatureRow{s.f64(c), s.f64(c + 1), s.f64(c + 2), s.f64(c + 3), s.f64(c + 4), s.f64(c + 5), s.text(c + 6),
                      s.text(c + 7)};
}

constexpr const char* kFeatureColumns = "bpm, rms, zcr, centroid, rolloff, flatness, chroma, mfcc";

std::optional<std::string> joined(const std::optional<std::vector<std::string>>& list, std::string_view sep) {
    if (!list) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < list->size(); ++i) {
        if (i) out += sep;
        out += (*list)[i];
    }
    return out;
}

}  // namespace

// The three writes of what was computed go through the store's announced write
// (StatsDatabase::write): the background build of the query structures lets only those in
// between its steps, and an unannounced one was refused with "database is locked" after the
// busy time-out, a minute of decoding or an online lookup lost.
void save_track_features(StatsDatabase& db, const std::string& path, const TrackFeatures& f) {
    const std::string extracted_at = now_rfc3339();
    db.write(
        [&](Connection& conn) {
            auto st = conn.prepare(
                "INSERT OR REPLACE INTO track_features (path, version, extracted_at, duration_analyzed, bpm, rms, zcr, "
                "centroid, rolloff, flatness, chroma, mfcc, key_index, key_mode, key_confidence, lra, onset_density, "
                "harmonic_ratio, delta_mfcc_mean, delta_mfcc_std, beat_grid, mood_label, mood_confidence) VALUES "
                "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
                "?23)");
            st.bind_all(path, f.version, extracted_at, f.duration_analyzed, f.bpm, f.rms, f.zcr, f.centroid, f.rolloff,
                        f.flatness, f.chroma, f.mfcc, f.key_index, f.key_mode, f.key_confidence, f.lra,
                        f.onset_density, f.harmonic_ratio, f.delta_mfcc_mean, f.delta_mfcc_std, f.beat_grid,
                        f.mood_label, f.mood_confidence);
            st.run();
        },
        kLockPoisoned);
}

bool has_feature_version(StatsDatabase& db, const std::string& path, std::int32_t min_version) {
    return db.locked(
        [&](Connection& conn) {
            auto st = conn.prepare("SELECT version FROM track_features WHERE path = ?1");
            st.bind(1, path);
            return st.step() && st.i64(0) >= min_version;
        },
        kLockPoisoned);
}

std::int64_t count_features_at_version(StatsDatabase& db, std::int32_t min_version) {
    return db.locked(
        [&](Connection& conn) {
            auto st = conn.prepare("SELECT COUNT(*) FROM track_features WHERE version >= ?1");
            st.bind(1, min_version);
            st.step();
            return st.i64(0);
        },
        kLockPoisoned);
}

std::optional<FeatureRow> feature_vector_for_path(StatsDatabase& db, const std::string& path) {
    return db.locked(
        [&](Connection& conn) -> std::optional<FeatureRow> {
            auto st = conn.prepare(std::string("SELECT ") + kFeatureColumns + " FROM track_features WHERE path = ?1");
            st.bind(1, path);
            if (!st.step()) return std::nullopt;
            return read_features(st, 0);
        },
        kLockPoisoned);
}

std::optional<FeatureRow> feature_row_at_version(StatsDatabase& db, const std::string& path,
                                                 std::int32_t min_version) {
    return db.locked(
        [&](Connection& conn) -> std::optional<FeatureRow> {
            auto st = conn.prepare(std::string("SELECT version, ") + kFeatureColumns +
                                   " FROM track_features WHERE path = ?1");
            st.bind(1, path);
            if (!st.step() || st.i64(0) < min_version) return std::nullopt;
            return read_features(st, 1);
        },
        kLockPoisoned);
}

std::vector<std::pair<std::string, FeatureRow>> all_feature_vectors(StatsDatabase& db, std::size_t* unreadable,
                                                                    const char* poison_text) {
    return db.locked(
        [&](Connection& conn) {
            auto st = conn.prepare(std::string("SELECT path, ") + kFeatureColumns + " FROM track_features");
            std::vector<std::pair<std::string, FeatureRow>> out;
            std::size_t seen = 0;
            // One damaged row must not cost every other track its place in the similarity.
            for_each_readable_row(st, "feature rows", [&](const Statement& s) {
                ++seen;
                out.emplace_back(s.text(0), read_features(s, 1));
            });
            if (unreadable) *unreadable = seen - out.size();
            return out;
        },
        poison_text);
}

std::optional<ModelWeightsRow> load_model_weights(StatsDatabase& db, const std::string& name) {
    return db.locked(
        [&](Connection& conn) -> std::optional<ModelWeightsRow> {
            auto st = conn.prepare("SELECT weights, samples, accuracy, trained_at FROM model_weights WHERE name = ?1");
            st.bind(1, name);
            if (!st.step()) return std::nullopt;
            // The count, accuracy and time only describe the training; one of them damaged
            // must not take the weights, which are all a start needs, with it.
            auto or_none = [](auto read, auto none) {
                try {
                    return read();
                } catch (const sqlite::RowError&) {
                    return none;
                }
            };
            return ModelWeightsRow{st.text(0), or_none([&] { return st.i64(1); }, std::int64_t{0}),
                                   or_none([&] { return st.opt_f64(2); }, std::optional<double>{}),
                                   or_none([&] { return st.text(3); }, std::string{})};
        },
        kLockPoisoned);
}

void save_model_weights(StatsDatabase& db, const std::string& name, const std::string& weights, std::int64_t samples,
                        std::optional<double> accuracy) {
    const std::string trained_at = now_rfc3339();
    db.write(
        [&](Connection& conn) {
            auto st = conn.prepare(
                "INSERT OR REPLACE INTO model_weights (name, weights, trained_at, samples, accuracy) "
                "VALUES (?1, ?2, ?3, ?4, ?5)");
            st.bind_all(name, weights, trained_at, samples, accuracy);
            st.run();
        },
        kLockPoisoned);
}

void save_discogs_cache(StatsDatabase& db, const std::string& path, const EnrichedMetadata& m, Absent discogs,
                        Absent musicbrainz) {
    // The columns one by one, for the placeholders and the merge of fields absent now.
    static const std::vector<std::string_view> kFields = [] {
        std::vector<std::string_view> out;
        std::string_view rest = kDiscogsCacheFields;
        for (auto at = rest.find(", "); !rest.empty(); at = rest.find(", ")) {
            out.push_back(rest.substr(0, at));
            rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + 2);
        }
        return out;
    }();
    db.write([&](Connection& conn) {
        const std::string fetched_at = now_rfc3339();
        // A lookup that found nothing (offline, say) must not wipe what an earlier one found:
        // it only stands for a path that has no row yet. Nor must one whose source could not
        // be asked wipe what that source found before.
        const bool nothing = found_nothing(m);
        auto of_musicbrainz = [](std::string_view field) { return field == "musicbrainz_url" || field == "tags"; };
        auto keeps = [&](std::string_view field) {
            return (of_musicbrainz(field) ? musicbrainz : discogs) == Absent::KeepEarlier;
        };
        const bool merge = discogs == Absent::KeepEarlier || musicbrainz == Absent::KeepEarlier;
        std::string sql = nothing ? "INSERT OR IGNORE" : merge ? "INSERT" : "INSERT OR REPLACE";
        sql += " INTO discogs_cache (path";
        for (const auto f : kFields) sql += fmt::format(", {}", f);
        sql += ", fetched_at) VALUES (?1";
        for (std::size_t i = 2; i <= kFields.size() + 2; ++i) sql += ", ?" + std::to_string(i);
        sql += ")";
        if (!nothing && merge) {
            sql += " ON CONFLICT(path) DO UPDATE SET fetched_at = excluded.fetched_at";
            // What Discogs said before is kept only of the release it names now (or when it
            // names none): another release's date and credits are not this one's.
            for (const auto f : kFields)
                sql += !keeps(f) ? fmt::format(", {0} = excluded.{0}", f)
                       : of_musicbrainz(f)
                           ? fmt::format(", {0} = COALESCE(excluded.{0}, {0})", f)
                           : fmt::format(", {0} = COALESCE(excluded.{0}, CASE WHEN excluded.discogs_release_id IS NULL OR "
                                         "excluded.discogs_release_id = discogs_release_id THEN {0} END)",
                                         f);
        }
        // The ids are stored as SQLite's signed integers, bit for bit.
        auto as_signed = [](const std::optional<std::uint64_t>& id) -> std::optional<std::int64_t> {
            if (!id) return std::nullopt;
            return static_cast<std::int64_t>(*id);
        };
        auto st = conn.prepare(sql);
        st.bind_all(path, joined(m.genres, ", "), joined(m.styles, ", "), m.label, m.catalog_number, m.year, m.country,
                    m.release_title, m.release_date, m.format, m.format_details, m.discogs_have, m.discogs_want,
                    m.discogs_rating, m.discogs_rating_count, joined(m.producers, ", "), joined(m.writers, ", "),
                    m.recorded_at, m.cover_image_url, m.thumb_url, joined(m.youtube_urls, "\n"),
                    as_signed(m.discogs_release_id), as_signed(m.discogs_artist_id), m.discogs_url, m.musicbrainz_url,
                    joined(m.tags, ", "), fetched_at);
        st.run();
    });
}

CachedGenresAndYear cached_genres_and_year(StatsDatabase& db, const std::string& path) {
    return db.locked([&](Connection& conn) {
        auto st = conn.prepare("SELECT genres, year FROM discogs_cache WHERE path = ?1");
        st.bind(1, path);
        if (!st.step()) return CachedGenresAndYear{};
        // A value of another kind (a cell a database editor left blank, a word typed over the
        // year) reads as none. Read strictly it failed its caller, which then took the genre
        // and year the user gave the file for the lookup's own and wrote over them.
        CachedGenresAndYear out;
        if (st.type(0) == sqlite::ColumnType::Text) out.genres = st.text(0);
        if (st.type(1) == sqlite::ColumnType::Integer) out.year = st.i64(1);
        const auto odd = [&](int col) {
            const auto t = st.type(col);
            return t != sqlite::ColumnType::Null && t != (col == 0 ? sqlite::ColumnType::Text : sqlite::ColumnType::Integer);
        };
        if (odd(0) || odd(1)) log::error("[enrichment] the release cache of {} holds genres or a year of another kind", path);
        return out;
    });
}

std::map<std::string, double> volume_engagement_by_path(StatsDatabase& db, std::int64_t paths_per_batch) {
    // The groups come in path order from the volume index and are read a batch of paths at
    // a time, each batch under the lock on its own: play recording waits for one batch, not
    // for every change ever made. A path's changes all fall into one batch, so its sums are
    // those of a single statement over the table.
    const std::int64_t per_batch = std::max<std::int64_t>(paths_per_batch, 1);
    std::map<std::string, double> out;
    std::optional<std::string> after;
    for (bool more = true; more;) {
        if (after) let_waiting_callers_in();
        more = db.locked([&](Connection& conn) {
            auto st = conn.prepare(std::string(
                "SELECT path, SUM(CASE WHEN value_after > value_before THEN value_after - value_before ELSE 0 END), "
                "SUM(CASE WHEN value_after < value_before THEN value_before - value_after ELSE 0 END), COUNT(*) "
                "FROM playback_events WHERE event_type = 'volume_change' AND value_before IS NOT NULL "
                "AND value_after IS NOT NULL") + (after ? " AND path > ?2" : "") + " GROUP BY path ORDER BY path LIMIT ?1");
            st.bind(1, per_batch);
            if (after) st.bind(2, *after);
            std::int64_t groups = 0;
            while (st.step()) {
                ++groups;
                std::string path = st.text(0);
                after = path;
                auto total = [&](int c) {
                    try {
                        return st.f64(c);
                    } catch (const sqlite::RowError&) {
                        return 0.0;
                    }
                };
                const double up = total(1), down = total(2);
                std::int64_t n = 0;
                try {
                    n = st.i64(3);
                } catch (const sqlite::RowError&) {
                    continue;
                }
                if (n < 3) continue;
                // Values sent far beyond any volume overflow a sum to infinity, and infinity over
                // infinity is NaN: the side that overflowed is all that was done.
                double share = up + down < 0.000001 ? 0.5 : up / (up + down);
                if (std::isinf(up) || std::isinf(down))
                    share = std::isinf(up) == std::isinf(down) ? 0.5 : std::isinf(up) ? 1.0 : 0.0;
                // In key order already: each lands at the end.
                out.emplace_hint(out.end(), std::move(path), share);
            }
            return groups == per_batch;
        });
    }
    return out;
}

}  // namespace mavelin::stats
