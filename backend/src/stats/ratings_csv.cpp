#include "stats/ratings_csv.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/os_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "stats/export_target.hpp"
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

void append_quoted(std::string& out, std::string_view field) {
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// The reader's position in the file: physical lines counted as they are passed.
struct Cursor {
    std::string_view bytes;
    std::size_t pos = 0;
    std::size_t line = 0;

    // The physical line at `pos` without its line end; moves past it.
    std::string_view next_line() {
        ++line;
        auto eol = bytes.find('\n', pos);
        std::string_view l = bytes.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? bytes.size() : eol + 1;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        return l;
    }
};

// A quoted field starting after its opening quote at `i`: a doubled quote is one quote, and
// a line feed inside belongs to the field. Returns the index after the closing quote, or
// npos when the file ends first.
std::size_t read_quoted(std::string_view bytes, std::size_t i, std::string& out, std::size_t& line_feeds) {
    while (i < bytes.size()) {
        char c = bytes[i];
        if (c == '"') {
            if (i + 1 < bytes.size() && bytes[i + 1] == '"') {
                out += '"';
                i += 2;
                continue;
            }
            return i + 1;
        }
        if (c == '\n') ++line_feeds;
        out += c;
        ++i;
    }
    return std::string_view::npos;
}

// After the rating of a quoted record: the rest of the record (title, artist) is passed
// over, quoted line breaks included. Returns the index after the record's line feed.
std::size_t skip_record_rest(std::string_view bytes, std::size_t i, std::size_t& line_feeds) {
    bool quoted = false;
    std::size_t feeds = 0;
    for (std::size_t j = i; j < bytes.size(); ++j) {
        if (bytes[j] == '"') quoted = !quoted;
        if (bytes[j] == '\n') {
            if (!quoted) {
                line_feeds += feeds;
                return j + 1;
            }
            ++feeds;
        }
    }
    if (!quoted) {
        line_feeds += feeds;
        return bytes.size();
    }
    // An open quote in the ignored fields: the record ends with its own line.
    auto eol = bytes.find('\n', i);
    return eol == std::string_view::npos ? bytes.size() : eol + 1;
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

std::vector<CsvItem> read_ratings_csv(std::string_view bytes) {
    std::vector<CsvItem> out;
    Cursor cur{bytes};
    while (cur.pos < bytes.size()) {
        std::string_view raw = cur.next_line();
        const std::size_t line = cur.line;
        if (!is_valid_utf8(raw)) {
            out.push_back(CsvLineError{line, fmt::format("Line {}: read error: stream did not contain valid UTF-8", line),
                                       true});
            continue;
        }
        std::string_view l = trim_unicode(raw);
        if (l.empty() || l.front() == '#' || l.starts_with("path,") || l.starts_with("Path,")) continue;

        if (l.front() != '"') {
            auto c1 = l.find(',');
            if (c1 == std::string_view::npos) {
                out.push_back(CsvLineError{line, fmt::format("Line {}: invalid format (expected: path,rating)", line)});
                continue;
            }
            auto c2 = l.find(',', c1 + 1);
            std::string_view rating = l.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
            out.push_back(CsvRecord{line, std::string(trim_quotes(l.substr(0, c1))), std::string(trim_quotes(rating))});
            continue;
        }

        // Quoted path: read from the file itself, since it may run over several lines.
        const auto open = static_cast<std::size_t>(l.data() - bytes.data());
        std::string path;
        std::size_t feeds = 0;
        std::size_t after = read_quoted(bytes, open + 1, path, feeds);
        if (after == std::string_view::npos) {
            out.push_back(CsvLineError{line, fmt::format("Line {}: unclosed quote", line)});
            continue;  // the next line is read as a record of its own
        }
        // The rating: behind any run of commas, up to the next comma or the end of the line.
        std::size_t i = after;
        while (i < bytes.size() && bytes[i] == ',') ++i;
        std::size_t end = i;
        while (end < bytes.size() && bytes[end] != ',' && bytes[end] != '\n') ++end;
        std::string_view rating = bytes.substr(i, end - i);
        if (!rating.empty() && rating.back() == '\r') rating.remove_suffix(1);
        std::size_t next = end < bytes.size() && bytes[end] == ',' ? skip_record_rest(bytes, end + 1, feeds)
                                                                  : (end < bytes.size() ? end + 1 : bytes.size());
        cur.pos = next;
        cur.line = line + feeds;
        std::string record_text = path + std::string(rating);
        if (!is_valid_utf8(record_text)) {
            out.push_back(CsvLineError{line, fmt::format("Line {}: read error: stream did not contain valid UTF-8", line),
                                       true});
            continue;
        }
        out.push_back(CsvRecord{line, std::move(path), std::string(trim_quotes(rating))});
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
    append_quoted(out, title);
    out += ',';
    append_quoted(out, artist);
    out += '\n';
    return out;
}

Result<std::uint32_t> export_ratings_csv_file(StatsDatabase& db, const std::string& csv_path) {
    if (auto ok = check_export_target(csv_path); !ok) return fail(ok.error());
    auto rows = worded("Failed to get tracks: ", [&] { return tracks_with_min_rating(db, 1, UINT32_MAX); });
    if (!rows) return fail(rows.error());
    std::FILE* f = std::fopen(csv_path.c_str(), "wbe");
    if (!f) return fail("Failed to create CSV file: " + os_error_text(errno));
    auto put = [&](std::string_view s) { return std::fwrite(s.data(), 1, s.size(), f) == s.size(); };
    std::uint32_t written = 0;
    bool ok = put("path,rating,title,artist\n");
    for (const auto& t : rows.value()) {
        if (!ok) break;
        ok = put(ratings_csv_line(t.path, t.rating, t.title.value_or(""), t.artist.value_or("")));
        if (ok) ++written;
    }
    int err = ok ? 0 : errno;
    if (std::fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) return fail("Write error: " + os_error_text(err));
    return written;
}

namespace {

// Lines written in one transaction: a file's lines then cost one commit in place of two
// or three each, while other users of the store wait at most for this many lines.
constexpr std::size_t kImportBatchLines = 500;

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
        plan.error = fmt::format("Line {}: invalid rating '{}' (expected 1-5 or like/dislike)", r.line, r.rating);
    } else if (!std::holds_alternative<CsvSkip>(*rating)) {
        struct stat st {};
        if (::stat(r.path.c_str(), &st) != 0)
            plan.error = fmt::format("Line {}: file not found: {}", r.line, r.path);
        else
            plan.rating = std::get<std::uint8_t>(*rating);
    }
    return plan;
}

class RatingsImport {
public:
    explicit RatingsImport(StatsDatabase& db) : db_(db) {}

    CsvImportResult run(const std::vector<CsvItem>& items) {
        for (std::size_t next = 0; next < items.size();) next = batch(items, next);
        return std::move(result_);
    }

private:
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
            set_rating(db_, r.path, rating);
        } catch (const Error& e) {
            line_failed(fmt::format("Line {}: rating error: {}", r.line, e.what()));
            return;
        }
        ++result_.imported;
    }

    // Takes the items from `first` until kImportBatchLines lines have been written in one
    // transaction, the file ends, or a line names a path no row has yet (it takes the
    // one-line path, whose fingerprint stage decodes without the lock, after the commit).
    // Any failure inside the batch (a statement, the commit, a transaction SQLite ended by
    // itself) rolls it back and writes its lines again one by one, so every line is
    // answered and left as it would be alone. Answers are given in file order. Returns
    // the index after the last item taken.
    std::size_t batch(const std::vector<CsvItem>& items, std::size_t first) {
        std::vector<LinePlan> plans;
        std::size_t next = first;
        bool failed = false;
        try {
            write_batch(items, plans, next, failed);
        } catch (const Error&) {
            // A poisoned lock: every line answers for itself, as it would alone.
            plans.clear();
            failed = true;
            for (next = first; next < items.size(); ++next) plans.push_back(plan_line(items[next]));
        }
        for (const auto& plan : plans) {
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

    // The locked half of batch(): plans and writes the items from `next` on, advancing it.
    void write_batch(const std::vector<CsvItem>& items, std::vector<LinePlan>& plans, std::size_t& next,
                     bool& failed) {
        db_.locked([&](Connection& conn) {
            std::optional<sqlite::Transaction> tx;
            try {
                tx.emplace(conn);
            } catch (const sqlite::Error&) {
                failed = true;
            }
            for (std::size_t written = 0; next < items.size() && written < kImportBatchLines; ++next) {
                LinePlan& plan = plans.emplace_back(plan_line(items[next]));
                if (!plan.rating || failed) continue;
                ++written;
                try {
                    if (!ensure_known_track_row(conn, plan.record->path)) {
                        plan.alone = true;
                        ++next;
                        break;
                    }
                    set_rating_on(conn, plan.record->path, *plan.rating);
                } catch (const sqlite::Error&) {
                    failed = true;
                }
                if (!conn.in_transaction()) failed = true;
                if (failed) {
                    ++next;
                    break;
                }
            }
            if (failed) return;
            try {
                tx->commit();
            } catch (const sqlite::Error&) {
                failed = true;
            }
        });
    }

    void line_failed(std::string text) {
        result_.errors.push_back(std::move(text));
        ++result_.skipped;
    }

    StatsDatabase& db_;
    CsvImportResult result_;
};

}  // namespace

Result<CsvImportResult> import_ratings_csv_file(StatsDatabase& db, const std::string& csv_path) {
    std::ifstream in(csv_path, std::ios::binary);
    if (!in) return fail("Failed to open CSV file: " + os_error_text(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    return RatingsImport(db).run(read_ratings_csv(ss.str()));
}

}  // namespace mavelin::stats
