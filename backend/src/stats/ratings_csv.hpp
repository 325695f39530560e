#pragma once
// The ratings CSV the user exchanges with other programs: "path,rating,title,artist", every
// field but the rating quoted, quotes doubled, line breaks kept inside quotes. The reader
// takes such a file back record for record and also hand-made "path,rating" lines.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::stats {

struct CsvImportResult {
    std::uint32_t imported = 0;
    std::uint32_t skipped = 0;
    std::vector<std::string> errors;
};
MAVELIN_RECORD(CsvImportResult, imported, skipped, errors)

// A rating text: like/yes/true/good 5, ok/neutral 3, dislike/no/false/bad 1 (any case), a
// decimal 1..5 with one optional "+" and leading zeros, and with decimals that are all
// zero behind a point or comma ("4.0", "4,0"); a form of zero skips (nullopt
// inside); anything else is invalid (nullopt outside).
struct CsvSkip {};
std::optional<std::variant<std::uint8_t, CsvSkip>> parse_csv_rating(std::string_view text);

// One record of a ratings file, named by the physical line it starts on (from 1; blank,
// comment and header lines count).
struct CsvRecord {
    std::size_t line = 0;
    std::string path;
    std::string rating;  // as extracted, letter case unchanged
};
// A line that failed before its rating was looked at; `text` is the whole error line.
struct CsvLineError {
    std::size_t line = 0;
    std::string text;
    bool read_error = false;  // counts neither as imported nor as skipped
};
using CsvItem = std::variant<CsvRecord, CsvLineError>;

// Splits a file's bytes into records and line errors, in file order; a leading UTF-8
// byte-order mark is dropped. Never throws.
std::vector<CsvItem> read_ratings_csv(std::string_view bytes);

// One exported line (with its line feed); a title or artist that a spreadsheet would take
// for a formula is written behind an apostrophe.
std::string ratings_csv_line(std::string_view path, std::uint8_t rating, std::string_view title,
                             std::string_view artist);

// Title and artist of tracks as another store knows them (the library), for rows the
// statistics store holds without them: one answer per path, in their order, each part
// possibly missing. Called once per export, on its thread.
struct TrackNames {
    std::optional<std::string> title;
    std::optional<std::string> artist;
};
using TrackNamesLookup = std::function<std::vector<TrackNames>(std::span<const std::string> paths)>;

// Writes every rated track (rating, then play count descending) into `file`, the
// replacement of a target the caller has put through the write-target checks, and commits
// it; answers the number of track lines. A
// title or artist the row lacks (missing or empty) comes from `names`, asked only for those.
// Errors are the command's texts.
Result<std::uint32_t> export_ratings_csv_file(StatsDatabase& db, FileReplacement file,
                                              const TrackNamesLookup& names = {});

// Sets the ratings a file names; only a file that cannot be opened fails the whole call.
Result<CsvImportResult> import_ratings_csv_file(StatsDatabase& db, const std::string& csv_path);

}  // namespace mavelin::stats
