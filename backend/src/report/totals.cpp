/*
 * Shapes statistics that were already read into the records the report shows, without touching the
 * database. Seconds become hours, minutes or whole days here, and counts are narrowed to 32 bits.
 * The lists keep the order they are given, so ranking them is up to the caller.
 */
#include "report/sections.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>

namespace mavelin::report::sections {

namespace {
// Wraps rather than saturates: 4294967301 gives 5.
std::uint32_t low_32(std::size_t n) noexcept { return static_cast<std::uint32_t>(n & 0xFFFFFFFFu); }
}  // namespace

ReportGlobal report_global(const stats::GlobalStats& g, std::size_t artists, std::size_t albums,
                           const stats::PlayTotals& s, Timestamp start) {
    ReportGlobal r;
    r.total_hours = g.total_listening_time / 3600.0;
    r.total_plays = g.total_plays;
    r.unique_tracks_played = g.unique_tracks_played;
    r.tracks_in_library = g.total_tracks;
    r.unique_artists = low_32(artists);
    r.unique_albums = low_32(albums);
    r.first_play_date = s.first_play;
    // With no first play, or one whose text does not parse, days_since_first_play keeps its
    // initial value.
    if (s.first_play) {
        if (auto first = parse_rfc3339(*s.first_play)) {
            // In seconds as doubles: two instants far apart would overflow a nanosecond count.
            using secs = std::chrono::duration<double>;
            const double diff = std::chrono::duration_cast<secs>(start.time_since_epoch()).count() -
                                std::chrono::duration_cast<secs>(first->time_since_epoch()).count();
            // Whole days elapsed: 36 hours count as 1. A first play later than `start` gives a
            // negative difference and is held at 0; the bounds also keep the cast below defined.
            const double days = std::clamp(std::trunc(diff / 86400.0), 0.0,
                                           static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
            r.days_since_first_play = static_cast<std::uint32_t>(days);
        }
    }
    r.completed_tracks = s.completed;
    r.longest_session_minutes = s.longest_seconds / 60.0;
    return r;
}

// Takes the leading kTopListLength entries, or all of them when there are fewer.
std::vector<ReportArtist> top_artists(const std::vector<stats::ArtistStats>& all) {
    std::vector<ReportArtist> out;
    for (std::size_t i = 0; i < all.size() && i < kTopListLength; ++i)
        out.push_back({all[i].artist, all[i].total_plays, all[i].track_count, all[i].total_play_time});
    return out;
}

std::vector<ReportAlbum> top_albums(const std::vector<stats::AlbumStats>& all) {
    std::vector<ReportAlbum> out;
    for (std::size_t i = 0; i < all.size() && i < kTopListLength; ++i)
        out.push_back({all[i].album, all[i].artist, all[i].total_plays, all[i].track_count, all[i].total_play_time});
    return out;
}

// A track never played has no rate, which differs from a rate of 0 for one played but not
// finished. Three completions in four plays give 0.75.
std::optional<double> completion_of(const stats::TrackStatsRow& row) noexcept {
    if (row.play_count == 0) return std::nullopt;
    return static_cast<double>(row.complete_count) / static_cast<double>(row.play_count);
}

// The rate is taken as given and not worked out from `row`, so a caller may pass none.
ReportTrack report_track(const stats::TrackStatsRow& row, std::optional<double> completion_rate) {
    ReportTrack t;
    t.path = row.path;
    t.title = row.title;
    t.artist = row.artist;
    t.album = row.album;
    t.play_count = row.play_count;
    t.rating = row.rating;
    t.duration = row.duration;
    t.completion_rate = completion_rate;
    t.total_play_time = row.total_play_time;
    return t;
}

// Unlike the artist and album lists, this one is not cut: each row given yields one entry.
std::vector<ReportTrack> top_tracks(const std::vector<stats::TrackStatsRow>& rows) {
    std::vector<ReportTrack> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(report_track(r, completion_of(r)));
    return out;
}

}  // namespace mavelin::report::sections
