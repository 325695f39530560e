/*
 * Matches text patterns over one source file at a time and appends what they find to growing
 * results. Commands are read from the split lines, because the marker, the documentation above it
 * and the signature below it are found line by line. Events and tables are searched for in the
 * unsplit text, because a call or statement may run over several lines. Both ways number lines
 * from 1, so text and lines must come from the same content. Sorting belongs after the last file,
 * since new entries land at the end.
 */
#include "ipcindex/extraction.hpp"

#include <algorithm>

#include "ipcindex/texts.hpp"
#include "ipcindex/unicode.hpp"

namespace ipcindex {
namespace {

// A text shorter than the prefix needs no check of its own: substr cuts to what is there and the
// shorter piece compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}

// A line of attributes only. In C++ an attribute often shares the line of what it marks
// ("[[nodiscard]] auto f() -> ..."): such a line is the function's head, not a line to pass
// over, or the command would be read from its body and a helper's doc taken for its own.
bool is_attribute_or_blank(std::string_view trimmed) noexcept {
    static constexpr std::string_view kClosing = "]]";
    if (trimmed.empty()) return true;
    if (!starts_with(trimmed, texts::kAttributeOpening)) return false;
    // Attributes sharing a line are taken off one by one: "[[a]] [[b]] // why" ends as "// why"
    // and is passed over, while "[[nodiscard]] auto f()" leaves "auto f()" and is not.
    while (starts_with(trimmed, texts::kAttributeOpening)) {
        const std::size_t close = trimmed.find(kClosing, texts::kAttributeOpening.size());
        if (close == std::string_view::npos) return true;  // an attribute running on below
        trimmed = trim_start(trimmed.substr(close + kClosing.size()));
    }
    return trimmed.empty() || starts_with(trimmed, "//");  // a remark on the attribute
}

// The "///" lines above the marker at `marker`, blank and attribute lines passed over.
std::string documentation_above(const std::vector<std::string>& lines, std::size_t marker) {
    std::vector<std::string_view> found;  // bottom to top
    for (std::size_t j = marker; j > 0;) {
        // Stepping down before the access keeps the unsigned index from wrapping and begins with
        // the line just above the marker.
        --j;
        const std::string_view t = trim(lines[j]);
        if (starts_with(t, "///")) {
            std::string_view text = t;
            while (!text.empty() && text.front() == '/') text.remove_prefix(1);
            found.push_back(trim_start(text));
        } else if (is_attribute_or_blank(t)) {
            continue;
        } else {
            break;
        }
    }
    std::string doc;
    for (auto it = found.rbegin(); it != found.rend(); ++it) {
        if (it != found.rbegin()) doc += ' ';
        doc.append(*it);
    }
    return doc;
}

std::string_view strip_trailing_blanks_and_braces(std::string_view text) noexcept {
    for (;;) {
        // Trimming can bare a brace and removing a brace can bare a blank, so both repeat until
        // the size stays put: "auto f() {{ " becomes "auto f() " in the first round and "auto f()"
        // in the second.
        const std::size_t before = text.size();
        text = trim_end(text);
        while (!text.empty() && text.back() == '{') text.remove_suffix(1);
        if (text.size() == before) return text;
    }
}

// Counts line feeds up to a position that only moves forward.
class LineCounter {
public:
    explicit LineCounter(std::string_view text) noexcept : text_(text) {}
    // Positions must not decrease between calls and must not pass the end of the text. A feed at
    // `pos` itself is not yet counted, so it belongs to the line it ends. Counting resumes where
    // the last call stopped, so a whole file costs one pass.
    std::size_t line_at(std::size_t pos) noexcept {
        for (; counted_ < pos; ++counted_) {
            if (text_[counted_] == '\n') ++line_;
        }
        return line_;
    }

private:
    std::string_view text_;
    std::size_t counted_ = 0;
    std::size_t line_ = 1;
};

// Folds A to Z alone and compares other bytes as they are, which is enough for matching an ASCII
// phrase.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

void extract_commands(std::string_view display_path, const std::vector<std::string>& lines,
                      std::vector<CommandEntry>& out) {
    const std::size_t count = lines.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (!starts_with(trim(lines[i]), texts::kCommandMarker)) continue;

        std::size_t first = i + 1;
        while (first < count && is_attribute_or_blank(trim(lines[first]))) ++first;
        // A marker with nothing but blank or attribute lines below it yields no entry.
        if (first == count) continue;

        std::string joined;
        // Joins a head spread over several lines with single spaces; the line holding the first
        // '{' is the last one taken.
        for (std::size_t k = first; k < count; ++k) {
            joined.append(trim(lines[k]));
            joined += ' ';
            if (lines[k].find('{') != std::string::npos) break;
        }
        const std::string signature(strip_trailing_blanks_and_braces(joined));

        // The pieces, and the name cut from them, are views into `signature`, which must stay
        // alive and unchanged until the entry is built.
        const auto pieces = split_white_space(signature);
        const auto keyword = std::find(pieces.begin(), pieces.end(), texts::kFunctionKeyword);
        // Without the keyword, or with nothing after it, there is no name to read and the marker
        // is dropped.
        if (keyword == pieces.end() || keyword + 1 == pieces.end()) continue;
        const std::string_view piece = *(keyword + 1);
        // For "static auto load(int id) -> R" the piece after the keyword is "load(int" and the
        // name "load". When neither '<' nor '(' occurs, the whole piece is the name.
        const std::string_view name = piece.substr(0, piece.find_first_of("<("));

        // The documentation is sought from the marker's index, while the reported line is that of
        // the signature, turned from an index into a number counted from 1.
        out.push_back(CommandEntry{std::string(name), signature, documentation_above(lines, i),
                                   std::string(display_path), first + 1});
    }
}

void extract_events(std::string_view display_path, std::string_view text, EventIndex& out) {
    static constexpr std::string_view kCall = ".emit(";
    LineCounter lines(text);
    std::size_t p = 0;
    // The strict comparison leaves out a call ending on the last byte, where no name could follow.
    while (p + kCall.size() < text.size()) {
        if (text.compare(p, kCall.size(), kCall) != 0) {
            ++p;
            continue;
        }
        std::size_t q = p + kCall.size();
        while (q < text.size() &&
               (text[q] == '\t' || text[q] == '\n' || text[q] == '\f' || text[q] == '\r' ||
                text[q] == ' ')) {
            ++q;
        }
        if (q == text.size()) return;
        if (text[q] != '"') {
            // The first argument is not a string literal, so there is no name to record. The
            // search resumes at that argument, which may itself contain another call.
            p = q;
            continue;
        }
        const std::size_t start = q + 1;
        // A backslash takes the next character along, so an escaped quote does not close the name.
        // That jump of 2 can land beyond the end, which is why the check below uses >=. Escapes
        // are not decoded: the key is the text as written.
        std::size_t close = start;
        while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
        if (close >= text.size()) return;
        if (close > start) {
            // The site is the line of the call itself, even when its name stands on a later line.
            const std::size_t line = lines.line_at(p);
            out[std::string(text.substr(start, close - start))].push_back(
                std::string(display_path) + ":" + std::to_string(line));
        }
        p = close;
    }
}

void extract_tables(std::string_view display_path, std::string_view text,
                    std::vector<TableEntry>& out) {
    static constexpr std::string_view kPhrase = "CREATE TABLE IF NOT EXISTS";
    LineCounter lines(text);
    // At least one byte must follow the phrase, or there could be no name.
    for (std::size_t p = 0; p + kPhrase.size() < text.size(); ++p) {
        if (!equals_ignoring_ascii_case(text.substr(p, kPhrase.size()), kPhrase)) continue;
        const std::size_t line = lines.line_at(p);
        const std::string_view rest = text.substr(p + kPhrase.size());

        const std::string_view after_blanks = trim_start(rest);
        std::size_t name_length = 0;
        while (name_length < after_blanks.size()) {
            std::size_t n = 0;
            const char32_t c = decode_at(after_blanks, name_length, n);
            // Whole code points are tested, so letters outside ASCII belong to the name; a quote
            // or a dot ends it.
            if (c != U'_' && !is_alphanumeric(c)) break;
            name_length += n;
        }
        if (name_length == 0) {
            // One less than the phrase, because the loop's own ++p adds the last step.
            p += kPhrase.size() - 1;
            continue;
        }

        std::string_view body;
        // The block opens at the first parenthesis anywhere after the phrase; if there is none,
        // the entry is kept with an empty body.
        const std::size_t open = rest.find('(');
        if (open != std::string_view::npos) {
            // Nested parentheses are counted so that the matching one ends the body: in "(id INT,
            // PRIMARY KEY (id))" the depth goes 1, 2, 1, 0 and the body is "id INT, PRIMARY KEY
            // (id)".
            std::size_t depth = 1, k = open + 1;
            for (; k < rest.size(); ++k) {
                if (rest[k] == '(') {
                    ++depth;
                } else if (rest[k] == ')' && --depth == 0) {
                    break;
                }
            }
            // An unclosed block runs to the end of the text, its last byte included.
            body = rest.substr(open + 1, k - (open + 1));
        }
        out.push_back(TableEntry{std::string(after_blanks.substr(0, name_length)),
                                 std::string(trim(body)), std::string(display_path), line});
        p += kPhrase.size() - 1;
    }
}

void Extraction::add_file(std::string_view display_path, std::string_view text,
                          const std::vector<std::string>& lines) {
    extract_commands(display_path, lines, commands);
    extract_events(display_path, text, events);
    extract_tables(display_path, text, tables);
}

// Events need no step here, since their map already keeps its keys in order.
void Extraction::sort() {
    std::stable_sort(commands.begin(), commands.end(),
                     [](const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; });
    std::stable_sort(tables.begin(), tables.end(),
                     [](const TableEntry& a, const TableEntry& b) { return a.name < b.name; });
}

}  // namespace ipcindex
