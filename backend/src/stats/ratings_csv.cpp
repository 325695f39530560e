#include "stats/ratings_csv.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/csv_records.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/path_policy.hpp"
#include "stats/audio_hash.hpp"
#include "stats/ratings_tags.hpp"
#include "stats/top_lists.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::stats {

namespace {

std::string_view trim_quotes(std::string_view s) {
    s = trim_unicode(s);
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    return s;
}

void append_quoted(std::string& out, std::string_view field, std::string_view lead = {}) {
    out += '"';
    out += lead;
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// A name from a file's tags as a text cell: a spreadsheet runs a cell that begins like a
// formula ("=", "+", "-", "@", or a tab or carriage return before one) as one, links and
// commands included, so such a name goes behind an apostrophe, as spreadsheets mark text.
// The import never reads the names back.
void append_text_cell(std::string& out, std::string_view name) {
    const bool formula_like = !name.empty() && std::string_view("=+-@\t\r").find(name.front()) != name.npos;
    append_quoted(out, name, formula_like ? "'" : "");
}

// A field as extracted from a record: trimmed of white space, then of double quotes.
std::string_view trim_quotes(const CsvField& f) { return trim_quotes(std::string_view(f.text)); }

// The longest field text an error repeats: a rating is a word or a digit, so anything
// longer is not one, and the rest of it is no business of an error list.
constexpr std::size_t kEchoedCodePoints = 40;

std::string echoed(std::string_view field) {
    std::size_t i = 0, points = 0;
    while (i < field.size() && points < kEchoedCodePoints) {
        ++i;
        while (i < field.size() && (static_cast<unsigned char>(field[i]) & 0xC0) == 0x80) ++i;
        ++points;
    }
    if (i >= field.size()) return std::string(field);
    return std::string(field.substr(0, i)) + "…";
}

CsvLineError read_error(std::size_t line) {
    return CsvLineError{line, fmt::format("Line {}: read error: stream did not contain valid UTF-8", line), true};
}

// The header, quoted or not, wherever it stands.
bool is_header(const CsvRow& row) {
    return row.fields.size() >= 2 && (row.fields[0].text == "path" || row.fields[0].text == "Path");
}

// The rating text of a record: behind any empty fields after a quoted path (as exported),
// else the second field; nullopt for an unquoted path alone.
std::optional<std::string_view> rating_text(const CsvRow& row) {
    const auto& fields = row.fields;
    if (fields[0].quoted) {
        for (std::size_t i = 1; i < fields.size(); ++i)
            if (fields[i].quoted || !fields[i].text.empty()) return trim_quotes(fields[i]);
        return std::string_view{};
    }
    if (fields.size() < 2) return std::nullopt;
    return trim_quotes(fields[1]);
}

// The path and rating columns a header names ("path" and "rating", in any letter case);
// nullopt when the record names not both.
std::optional<std::pair<std::size_t, std::size_t>> named_columns(const CsvRow& row) {
    std::optional<std::size_t> path, rating;
    for (std::size_t i = 0; i < row.fields.size(); ++i) {
        const std::string_view name = trim_unicode(row.fields[i].text);
        if (!path && equal_ignoring_ascii_case(name, "path"))
            path = i;
        else if (!rating && equal_ignoring_ascii_case(name, "rating"))
            rating = i;
    }
    if (!path || !rating) return std::nullopt;
    return std::pair{*path, *rating};
}

}  // namespace

std::optional<std::variant<std::uint8_t, CsvSkip>> parse_csv_rating(std::string_view text) {
    const std::string lower = to_lower_unicode(text);
    for (auto w : {"like", "yes", "true", "good"})
        if (lower == w) return std::uint8_t{5};
    for (auto w : {"ok", "neutral"})
        if (lower == w) return std::uint8_t{3};
    for (auto w : {"dislike", "no", "false", "bad"})
        if (lower == w) return std::uint8_t{1};
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // A whole number with its decimals, as a column of numbers with gaps is written ("4.0")
    // or a sheet with a decimal comma writes it ("4,0"); a fraction is no rating.
    if (auto mark = digits.find_first_of(".,"); mark != std::string_view::npos) {
        const std::string_view decimals = digits.substr(mark + 1);
        if (decimals.empty() || decimals.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
        digits = digits.substr(0, mark);
    }
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 5) return std::nullopt;
    }
    if (value == 0) return CsvSkip{};
    return static_cast<std::uint8_t>(value);
}

namespace {

struct Layout {
    char separator = ',';
    // The path and rating columns where a header names them elsewhere than first and second;
    // nullopt: the path first, the rating behind it.
    std::optional<std::pair<std::size_t, std::size_t>> columns;
};

// Spreadsheets set up for German (and every language whose decimal mark is the comma) save
// their "CSV" with semicolons between the fields, and leave a comma inside a path or title
// unquoted; a sheet whose columns were moved, or another program's list, has them in its
// own order under a header that names them. The first line with content tells: semicolons
// when, read with them, it is a header, or its rating is one where read with commas it is
// not.
Layout file_layout(std::string_view bytes) {
    CsvRecordReader lines(bytes);
    while (!lines.at_end()) {
        const std::string_view raw = lines.current_line();
        const std::string_view l = is_valid_utf8(raw) ? trim_unicode(raw) : std::string_view{};
        if (l.empty() || l.front() == '#') {
            lines.skip_line();
            continue;
        }
        const std::string_view rest = bytes.substr(static_cast<std::size_t>(l.data() - bytes.data()));
        const CsvRow semi = CsvRecordReader(rest, ';').read_record();
        const CsvRow comma = CsvRecordReader(rest).read_record();
        for (const auto& [separator, row] : {std::pair{';', &semi}, std::pair{',', &comma}})
            if (auto named = named_columns(*row)) {
                if (*named == std::pair<std::size_t, std::size_t>{0, 1}) return {separator, std::nullopt};
                return {separator, named};
            }
        if (semi.fields.size() < 2) return {};
        if (is_header(semi)) return {';', std::nullopt};
        auto rates = [](const CsvRow& row) {
            auto text = rating_text(row);
            return text && parse_csv_rating(*text).has_value();
        };
        return {rates(semi) && !rates(comma) ? ';' : ',', std::nullopt};
    }
    return {};
}

}  // namespace

std::vector<CsvItem> read_ratings_csv(std::string_view file) {
    std::vector<CsvItem> out;
    // Spreadsheets save "CSV UTF-8" with a byte-order mark: the encoding's mark, no text of
    // the first field, so a header or path behind it reads as on any other line.
    const std::string_view bytes = without_utf8_bom(file);
    const Layout layout = file_layout(bytes);
    CsvRecordReader reader(bytes, layout.separator);
    while (!reader.at_end()) {
        const std::size_t line = reader.line();
        std::string_view raw = reader.current_line();
        if (!is_valid_utf8(raw)) {
            out.push_back(read_error(line));
            reader.skip_line();
            continue;
        }
        std::string_view l = trim_unicode(raw);
        if (l.empty() || l.front() == '#') {
            reader.skip_line();
            continue;
        }
        reader.advance(static_cast<std::size_t>(l.data() - raw.data()));
        CsvRow row = reader.read_record();
        if (!row.closed) {
            out.push_back(CsvLineError{line, fmt::format("Line {}: unclosed quote", line)});
            continue;
        }
        if (!is_valid_utf8(row.raw)) {
            out.push_back(read_error(line));
            continue;
        }
        const auto& fields = row.fields;
        // A spreadsheet saves the empty rows of its sheet as ",,," (or quoted empty fields):
        // no path and no rating, as little to report as a blank line.
        if (std::all_of(fields.begin(), fields.end(), [](const CsvField& f) { return trim_quotes(f).empty(); }))
            continue;
        std::size_t path = 0;
        std::optional<std::string_view> rating;
        if (layout.columns) {
            if (named_columns(row)) continue;  // the header
            const auto [path_column, rating_column] = *layout.columns;
            path = path_column;
            if (fields.size() > std::max(path_column, rating_column)) rating = trim_quotes(fields[rating_column]);
        } else {
            if (is_header(row)) continue;
            rating = rating_text(row);
        }
        if (!rating) {
            out.push_back(CsvLineError{line, fmt::format("Line {}: invalid format (expected: path,rating)", line)});
            continue;
        }
        // A quoted path is taken as it is, as exported.
        out.push_back(CsvRecord{line, fields[path].quoted ? fields[path].text : std::string(trim_quotes(fields[path])),
                                std::string(*rating)});
    }
    return out;
}

std::string ratings_csv_line(std::string_view path, std::uint8_t rating, std::string_view title,
                             std::string_view artist) {
    std::string out;
    out.reserve(path.size() + title.size() + artist.size() + 16);
    append_quoted(out, path);
    out += ',';
    out += std::to_string(rating);
    out += ',';
    append_text_cell(out, title);
    out += ',';
    append_text_cell(out, artist);
    out += '\n';
    return out;
}

namespace {
constexpr std::size_t kExportBlockBytes = 64 * 1024;
}  // namespace

Result<std::uint32_t> export_ratings_csv_file(StatsDatabase& db, FileReplacement file,
                                              const TrackNamesLookup& names) {
    auto rows = worded("Failed to get tracks: ", [&] { return tracks_with_min_rating(db, 1, UINT32_MAX); });
    if (!rows) return fail(rows.error());
    if (auto err = file.error()) return fail("Failed to create CSV file: " + *err);
    // Lines go out in blocks, not one write each; a failed write stops the export.
    file.gather_writes(kExportBlockBytes);
    std::optional<std::string> write_error;
    auto put = [&](std::string_view s) {
        write_error = file.write(s);
        return !write_error;
    };
    auto lacks_names = [](const TrackStatsRow& t) {
        return t.title.value_or("").empty() || t.artist.value_or("").empty();
    };
    std::vector<std::string> unnamed;
    for (const auto& t : rows.value())
        if (lacks_names(t)) unnamed.push_back(t.path);
    std::vector<TrackNames> known;
    if (names && !unnamed.empty()) known = names(unnamed);
    std::uint32_t written = 0;
    std::size_t next_known = 0;
    bool ok = put("path,rating,title,artist\n");
    for (const auto& t : rows.value()) {
        if (!ok) break;
        std::string title = t.title.value_or("");
        std::string artist = t.artist.value_or("");
        if (lacks_names(t) && next_known < known.size()) {
            const TrackNames& k = known[next_known++];
            if (title.empty()) title = k.title.value_or("");
            if (artist.empty()) artist = k.artist.value_or("");
        }
        ok = put(ratings_csv_line(t.path, t.rating, title, artist));
        if (ok) ++written;
    }
    if (ok) write_error = file.commit();
    if (write_error) return fail("Write error: " + *write_error);
    return written;
}

namespace {

// Lines written in one transaction: a file's lines then cost one commit in place of two
// or three each, while other users of the store wait at most for this many lines.
constexpr std::size_t kImportBatchLines = 500;

// An export of the 100000 tracks it holds at most stays far below this.
constexpr std::size_t kMaxImportBytes = 64u << 20;

// What a line comes to before the database: an error, a skip, or a rating to write.
struct LinePlan {
    const CsvRecord* record = nullptr;
    std::optional<std::uint8_t> rating;
    std::optional<std::string> error;
    bool counts_as_skipped = true;
    bool alone = false;  // written by the one-line path after its batch
};

LinePlan plan_line(const CsvItem& item) {
    if (auto* e = std::get_if<CsvLineError>(&item)) return {.error = e->text, .counts_as_skipped = !e->read_error};
    const auto& r = std::get<CsvRecord>(item);
    LinePlan plan{.record = &r};
    auto rating = parse_csv_rating(r.rating);
    if (!rating) {
        plan.error =
            fmt::format("Line {}: invalid rating '{}' (expected 1-5 or like/dislike)", r.line, echoed(r.rating));
    } else if (!std::holds_alternative<CsvSkip>(*rating)) {
        // A relative path would be looked up from wherever the program was started, and
        // its row would name no track the player knows.
        struct stat st {};
        if (!platform::is_local_path(r.path) || ::stat(r.path.c_str(), &st) != 0)
            plan.error = fmt::format("Line {}: file not found: {}", r.line, r.path);
        else
            plan.rating = std::get<std::uint8_t>(*rating);
    }
    return plan;
}

// The line would change nothing: the path's row, and every row of its recording, hold the
// rating already, with the time it was set. Writing it again would date the rating to the
// import and hand paired devices the old value as the newest change.
bool rating_already_set(Connection& conn, const std::string& path, std::uint8_t rating) {
    auto st = conn.prepare(
        "SELECT COUNT(*), SUM(rating <> ?2 OR rating_updated_at IS NULL) FROM track_stats WHERE path = ?1 OR "
        "audio_hash = (SELECT audio_hash FROM track_stats WHERE path = ?1)");
    st.bind(1, path).bind(2, static_cast<std::int64_t>(rating));
    return st.step() && st.i64(0) > 0 && st.i64(1) == 0;
}

void set_rating_unless_set(Connection& conn, const std::string& path, std::uint8_t rating) {
    if (!rating_already_set(conn, path, rating)) set_rating_on(conn, path, rating);
}

class RatingsImport {
public:
    explicit RatingsImport(StatsDatabase& db) : db_(db) {}

    CsvImportResult run(const std::vector<CsvItem>& items) {
        lines_.reserve(items.size());
        for (std::size_t next = 0; next < items.size();) next = batch(items, next);
        return std::move(result_);
    }

private:
    // A line as planned, with the audio hash of its file when it names a rating to write.
    struct Line {
        LinePlan plan;
        std::optional<std::string> hash;
    };

    // The line on its own, each step locking the store by itself: how every line is
    // written without batches, with the error named by its step.
    void write_alone(const CsvRecord& r, std::uint8_t rating) {
        try {
            ensure_track_row(db_, r.path);
        } catch (const Error& e) {
            line_failed(fmt::format("Line {}: db error: {}", r.line, e.what()));
            return;
        }
        try {
            db_.write([&](Connection& conn) { set_rating_unless_set(conn, r.path, rating); });
        } catch (const Error& e) {
            line_failed(fmt::format("Line {}: rating error: {}", r.line, e.what()));
            return;
        }
        ++result_.imported;
    }

    // Plans the lines from `first` on, up to the one that makes kImportBatchLines ratings to
    // write, and reads their files (whether each is there, its audio hash) before the batch
    // takes the lock: read under it, a disk spinning up or a share that stalls held every
    // play end, rating and tag of the program waiting for the whole batch. Lines planned
    // for an earlier batch that ended early are not read again.
    void plan_from(const std::vector<CsvItem>& items, std::size_t first) {
        std::size_t rated = 0;
        for (std::size_t i = first; i < items.size() && rated < kImportBatchLines; ++i) {
            if (i == lines_.size()) {
                Line line{plan_line(items[i]), std::nullopt};
                if (line.plan.rating) line.hash = compute_audio_hash(line.plan.record->path);
                lines_.push_back(std::move(line));
            }
            if (lines_[i].plan.rating) ++rated;
        }
    }

    // Takes the planned lines from `first` until kImportBatchLines lines have been written
    // in one transaction, the plan ends, or a line names a path no row has yet (it takes the
    // one-line path, whose fingerprint stage decodes without the lock, after the commit).
    // Any failure inside the batch (a statement, the commit, a transaction SQLite ended by
    // itself) rolls it back and writes its lines again one by one, so every line is
    // answered and left as it would be alone. Answers are given in file order. Returns
    // the index after the last item taken.
    std::size_t batch(const std::vector<CsvItem>& items, std::size_t first) {
        plan_from(items, first);
        std::size_t next = first;
        bool failed = false;
        try {
            write_batch(next);
        } catch (const Error&) {
            failed = true;
            // Refused before its first line (the lock poisoned, the file's write lock not
            // had within the busy time-out): every planned line answers for itself, as it
            // would alone.
            if (next == first) next = lines_.size();
        }
        for (std::size_t i = first; i < next; ++i) {
            const LinePlan& plan = lines_[i].plan;
            if (plan.error) {
                result_.errors.push_back(*plan.error);
                if (plan.counts_as_skipped) ++result_.skipped;
            } else if (!plan.rating) {
                ++result_.skipped;
            } else if (failed || plan.alone) {
                write_alone(*plan.record, *plan.rating);
            } else {
                ++result_.imported;
            }
        }
        return next;
    }

    // The transaction of batch(): writes the planned lines from `next` on, advancing it.
    // An announced write (StatsDatabase::write), which the background build of the query
    // structures lets in between its steps; a failed line throws it back, rolled back.
    void write_batch(std::size_t& next) {
        db_.write([&](Connection& conn) {
            for (std::size_t written = 0; next < lines_.size() && written < kImportBatchLines; ++next) {
                Line& line = lines_[next];
                if (!line.plan.rating) continue;
                ++written;
                try {
                    if (!ensure_known_track_row(conn, line.plan.record->path, line.hash)) {
                        line.plan.alone = true;
                        ++next;
                        break;
                    }
                    set_rating_unless_set(conn, line.plan.record->path, *line.plan.rating);
                } catch (const sqlite::Error&) {
                    ++next;
                    throw;
                }
                if (!conn.in_transaction()) {
                    ++next;
                    throw sqlite::Error("the batch's transaction ended early", 0);
                }
            }
        });
    }

    void line_failed(std::string text) {
        result_.errors.push_back(std::move(text));
        ++result_.skipped;
    }

    StatsDatabase& db_;
    std::vector<Line> lines_;
    CsvImportResult result_;
};

}  // namespace

Result<CsvImportResult> import_ratings_csv_file(StatsDatabase& db, const std::string& csv_path) {
    // The web view names the file: read only ratings lists, not any file's lines.
    const std::string ext = file_extension_lower(csv_path);
    if (ext != "csv" && ext != "txt") return fail("Keine CSV-Datei: " + csv_path);
    std::string bytes;
    try {
        bytes = read_regular_file(csv_path, kMaxImportBytes);
    } catch (const FileOpenError& e) {
        return fail(std::string("Failed to open CSV file: ") + e.what());
    }
    return RatingsImport(db).run(read_ratings_csv(bytes));
}

}  // namespace mavelin::stats
