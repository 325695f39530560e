// The read-only listings: statistics ("stats", "top", "recent"), the library ("list") and
// the library search. Rows are printed only after their query has returned all of them,
// so a failing query never leaves half a listing. The listings write nothing, so a current
// store is read without the opening's set-up (whose sync and hashing steps cost a large
// statistics store a few hundred milliseconds per start), and one that cannot be written
// still lists.
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>

#include "commands.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "library/library_database.hpp"
#include "number_argument.hpp"
#include "statistics_store.hpp"
#include "stats/recent_plays.hpp"
#include "stats/stats_database.hpp"
#include "stats/time_stats.hpp"
#include "stats/top_lists.hpp"

namespace mavelin::cli {

namespace {

constexpr std::uint32_t kDefaultCount = 20;
constexpr std::uint64_t kDefaultArtistLimit = 200;
constexpr std::size_t kSearchLines = 50;

// The N of "top" and "recent": anything that is not a number silently gives the default.
std::uint32_t count_argument(const Args& args) {
    if (args.size() < 2) return kDefaultCount;
    return parse_u32(args[1]).value_or(kDefaultCount);
}

// The argument after the first `option` following "list", when there is one.
std::optional<std::string> option_value(const Args& args, std::string_view option) {
    auto it = std::find(args.begin() + 1, args.end(), option);
    if (it == args.end() || it + 1 == args.end()) return std::nullopt;
    return *(it + 1);
}

using mavelin::printable;

std::string printable(const std::optional<std::string>& text, std::string_view missing) {
    return text ? printable(*text) : std::string(missing);
}

std::string artist_or_unknown(const std::optional<std::string>& artist) { return printable(artist, "?"); }

std::string title_or_path(const stats::TrackStatsRow& row) { return printable(row.title.value_or(row.path)); }

}  // namespace

Result<void> run_stats_command(const Args&) {
    const auto folder = cli_data_dir();
    auto db = open_statistics(folder, StatisticsUse::reading);
    auto g = stats::get_global_stats(*db);
    // "In the library" is the library's count, as in the program's views; the statistics
    // know only the tracks that were played. No library yet is an empty one, left uncreated.
    // The listening figures are what the command is for: a library that does not open
    // leaves the statistics' own count of tracks standing in for its count.
    std::int64_t in_library = 0;
    if (std::filesystem::exists(folder / library::kLibraryFile)) {
        try {
            in_library = library::open_library_db_for_reading(folder)->track_count();
        } catch (const std::exception& e) {
            in_library = g.total_tracks;
            log::error("[stats] library count not read, the statistics' stands: {}", e.what());
        }
    }
    out_line(fmt::format("Gesamt-Hörzeit:   {:.1f} Stunden", g.total_listening_time / 3600.0));
    out_line(fmt::format("Plays gesamt:     {}", g.total_plays));
    out_line(fmt::format("Tracks:           {} (in Bibliothek), {} (einzigartig gespielt)", in_library,
                         g.unique_tracks_played));
    return {};
}

Result<void> run_top_command(const Args& args) {
    auto n = count_argument(args);
    auto db = open_statistics(cli_data_dir(), StatisticsUse::reading);
    auto rows = stats::top_recordings(*db, n);
    for (std::size_t i = 0; i < rows.size(); ++i)
        out_line(fmt::format("{:>3}. {:>4}×  {}  —  {}", i + 1, rows[i].play_count, artist_or_unknown(rows[i].artist),
                             title_or_path(rows[i])));
    return {};
}

Result<void> run_recent_command(const Args& args) {
    auto n = count_argument(args);
    auto db = open_statistics(cli_data_dir(), StatisticsUse::reading);
    auto rows = stats::recent_tracks(*db, n);
    for (const auto& row : rows)
        out_line(fmt::format("{}  {}  —  {}", row.last_played ? rfc3339_utc(*row.last_played) : std::string(),
                             artist_or_unknown(row.artist), title_or_path(row)));
    return {};
}

Result<void> run_list_command(const Args& args) {
    if (args.size() < 2) return fail("list braucht 'artists' | 'albums' | 'tracks'");
    // The library is opened before the kind is looked at, as the desktop program would
    // create it on first use as well.
    auto db = library::open_library_db_for_reading(cli_data_dir());
    const std::string& kind = args[1];
    if (kind == "artists") {
        std::uint64_t limit = kDefaultArtistLimit;
        if (auto v = option_value(args, "--limit")) limit = parse_u64(*v).value_or(kDefaultArtistLimit);
        auto artists = db->get_artists();
        std::size_t shown = static_cast<std::size_t>(std::min<std::uint64_t>(limit, artists.size()));
        for (std::size_t i = 0; i < shown; ++i)
            out_line(fmt::format("{:>4}  {}  ({} {})", artists[i].track_count, printable(artists[i].name),
                                 artists[i].album_count, artists[i].album_count == 1 ? "Album" : "Alben"));
        return {};
    }
    if (kind == "albums") {
        if (args.size() < 3) return fail("list albums <artist>");
        auto tracks = db->get_tracks_by_artist(args[2]);
        // An album is one however its tracks spell an accent (files tagged on a Mac hold it
        // decomposed), as in the library's album list, and named in the composed form.
        // Dated by the earliest year of its tracks, as the library's album list dates it: a
        // stored 0 or one below it (rows of an older version, another program's) is none.
        std::vector<std::pair<std::string, std::optional<std::int32_t>>> albums;
        std::map<std::string, std::size_t, std::less<>> at;
        for (const auto& t : tracks) {
            if (!t.album) continue;
            std::string album = to_nfc(*t.album);
            const auto [it, added] = at.try_emplace(album, albums.size());
            if (added) albums.emplace_back(std::move(album), std::nullopt);
            library::take_album_year(albums[it->second].second, t);
        }
        for (const auto& [album, year] : albums)
            out_line(year ? fmt::format("{} ({})", printable(album), *year) : printable(album));
        return {};
    }
    if (kind == "tracks") {
        if (args.size() < 3) return fail("list tracks <album>");
        // The artist filter credits a track as the artist list and "list albums" do, by its
        // track artist or its album artist: by the album's artist alone, a compilation that
        // "list albums" names for an artist would list none of that artist's tracks.
        std::vector<library::LibraryTrack> tracks;
        if (auto artist = option_value(args, "--artist")) {
            tracks = db->get_tracks_by_artist(*artist);
            const std::string album = to_nfc(args[2]);
            std::erase_if(tracks, [&](const library::LibraryTrack& t) { return !t.album || to_nfc(*t.album) != album; });
            // in the album's order, which the artist's order by album bytes splits by spelling
            library::sort_album_order(tracks);
        } else {
            tracks = db->get_tracks_by_album(args[2], std::nullopt);
        }
        for (const auto& t : tracks) {
            std::string number = t.track_number ? fmt::format("{:>2}. ", *t.track_number) : std::string();
            out_line(fmt::format("{}{}  ({})", number, printable(t.title.value_or(t.path)),
                                 artist_or_unknown(t.artist)));
        }
        return {};
    }
    return fail("unbekannter list-Typ: " + kind);
}

Result<void> run_search_command(const Args& args) {
    std::string query;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (i > 1) query += ' ';
        query += args[i];
    }
    if (query.empty()) return fail("search <query>");
    auto db = library::open_library_db_for_reading(cli_data_dir());
    auto tracks = db->search_tracks(query);
    if (tracks.size() > kSearchLines) tracks.resize(kSearchLines);
    for (const auto& t : tracks)
        out_line(fmt::format("{}  —  {}  ({})", artist_or_unknown(t.artist), printable(t.title, "?"),
                             printable(t.album, "—")));
    return {};
}

}  // namespace mavelin::cli
