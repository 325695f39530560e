#include "lyrics/lyrics.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <string_view>

#include <re2/re2.h>

#include "audio/tag_file.hpp"
#include "core/ascii.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "platform/path_policy.hpp"

namespace mavelin::lyrics {

namespace {

// "[mm:ss]", "[mm:ss.xx]" or "[mm:ss.xxx]": minutes, seconds and fraction as groups 1 to 3.
// Minutes run to three digits: the lyrics export writes "[100:00.00]" from the 100th minute
// of a long mix on, and such a file must read back whole.
constexpr std::string_view kTimeTag = R"(\[(\d{1,3}):(\d{2})(?:\.(\d{1,3}))?\])";

// Byte semantics (Latin-1): the pattern is ASCII, and a stray byte in a line must not
// change what matches. \d is ASCII 0-9 either way.
const RE2& time_tag() {
    static const RE2 re(std::string(kTimeTag) + "(.*)", RE2::Latin1);
    return re;
}

// Lyrics of white space alone (a tagger's leftover line break, an emptied side file) are
// none: shown, they would be a blank panel that never asks the next source.
bool blank(std::string_view text) noexcept { return trim_unicode(text).empty(); }

constexpr std::array<std::string_view, 5> kHeaderTags{"[ti:", "[ar:", "[al:", "[by:", "[offset:"};

unsigned digits_value(std::string_view d) {
    unsigned v = 0;
    std::from_chars(d.data(), d.data() + d.size(), v);
    return v;
}

// The time tag alone, for the tags that follow a line's first one.
const RE2& bare_time_tag() {
    static const RE2 re(std::string(kTimeTag), RE2::Latin1);
    return re;
}

// A word's own time inside a line ("[00:12.00]<00:12.00>Hello <00:12.80>world", how
// karaoke editors time each word): no word of the line.
const RE2& word_time_tag() {
    static const RE2 re(R"(<\d{1,3}:\d{2}(?:\.\d{1,3})?>)", RE2::Latin1);
    return re;
}

// Groups 1 to 3 of either pattern: minutes, seconds, fraction. The fraction is a decimal
// one: "[00:12.5]" is half a second past 12, as "[00:12.50]" and "[00:12.500]" are.
double tag_seconds(const re2::StringPiece* g) {
    double time = digits_value({g[1].data(), g[1].size()}) * 60.0 + digits_value({g[2].data(), g[2].size()});
    constexpr std::array<double, 4> kScale{1.0, 10.0, 100.0, 1000.0};
    if (!g[3].empty()) time += digits_value({g[3].data(), g[3].size()}) / kScale[g[3].size()];
    return time;
}

// Appends the line's entries: one for its first time tag and one more for each tag that
// directly follows it, all with the same text ("[00:12.00][00:45.00]Chorus" is a line sung
// twice). A tag further on in the text stays text. The copies of the text for the further
// tags are paid from `budget`; once it is spent, further tags give no line, so that a file
// of nothing but tags cannot make its text many times over.
void add_timed_line(std::string_view line, std::vector<LyricLine>& out, std::size_t& budget) {
    std::array<re2::StringPiece, 5> g;
    const re2::StringPiece input(line.data(), line.size());
    if (!time_tag().Match(input, 0, input.size(), RE2::UNANCHORED, g.data(), int(g.size()))) return;
    const std::string_view before = trim_unicode(line.substr(0, std::size_t(g[0].data() - line.data())));
    std::vector<double> times{tag_seconds(g.data())};
    re2::StringPiece rest = g[4];
    while (bare_time_tag().Match(rest, 0, rest.size(), RE2::ANCHOR_START, g.data(), 4)) {
        times.push_back(tag_seconds(g.data()));
        rest.remove_prefix(g[0].size());
    }
    std::string text(before.empty() ? trim_unicode({rest.data(), rest.size()}) : before);
    if (text.find('<') != std::string::npos && RE2::GlobalReplace(&text, word_time_tag(), ""))
        text = std::string(trim_unicode(text));
    out.push_back(LyricLine{times.front(), text});
    for (std::size_t i = 1; i < times.size() && budget > text.size(); ++i) {
        budget -= text.size() + 1;
        out.push_back(LyricLine{times[i], text});
    }
}

// The milliseconds of an "[offset:+500]" header, or nothing when it holds no whole number of
// them. Editors write the header to correct a file that runs ahead of or behind the song; one
// of more than ten minutes is no such correction.
std::optional<long long> offset_millis(std::string_view line) {
    if (!line.starts_with("[offset:") || !line.ends_with(']')) return std::nullopt;
    std::string_view v = trim_unicode(line.substr(8, line.size() - 9));
    if (v.starts_with('+')) v.remove_prefix(1);
    long long ms = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || ms < -600000 || ms > 600000)
        return std::nullopt;
    return ms;
}

}  // namespace

std::optional<std::vector<LyricLine>> parse_lrc(std::string_view text) {
    std::vector<LyricLine> out;
    std::size_t repeat_budget = 64 * 1024 + 4 * text.size();
    std::size_t pos = 0;
    long long offset_ms = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (nl != std::string_view::npos && raw.ends_with('\r')) raw.remove_suffix(1);
        const std::string_view line = trim_unicode(raw);
        const bool header = std::any_of(kHeaderTags.begin(), kHeaderTags.end(),
                                        [&](std::string_view h) { return line.starts_with(h); });
        if (header) {
            if (auto ms = offset_millis(line)) offset_ms = *ms;
        } else if (!line.empty()) {
            add_timed_line(line, out, repeat_budget);
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    if (out.empty()) return std::nullopt;
    // A positive offset shows the lines sooner. The times are whole milliseconds at most, so
    // rounding to them keeps "[00:12.34]" moved by 500 ms at 11.84 rather than a float near it.
    if (offset_ms != 0)
        for (LyricLine& l : out) l.time = std::max(0.0, std::round(l.time * 1000.0 - double(offset_ms)) / 1000.0);
    std::stable_sort(out.begin(), out.end(), [](const LyricLine& a, const LyricLine& b) { return a.time < b.time; });
    return out;
}

std::optional<LyricsResult> lyrics_from_tags(const std::string& path) {
    try {
        const taglib::TagFile file = audio::open_tag_file(path);
        const std::optional<taglib::Tag> tag = file.chosen_tag();
        if (!tag) return std::nullopt;
        // The tag's own mapping names every lyrics item "LYRICS" (an ID3v2 USLT frame
        // included, possibly with ":<description>") or "UNSYNCEDLYRICS".
        for (const auto& [name, values] : tag->properties()) {
            if (name.find("Lyrics") == std::string::npos && name.find("USLT") == std::string::npos &&
                name.find("LYRICS") == std::string::npos)
                continue;
            for (const std::string& item : values) {
                if (blank(item)) continue;
                // iTunes separates the lines of its lyrics with a CR alone; lyrics pasted from
                // a Windows editor's file may bring its byte-order mark, which would stand in
                // for the first line's words.
                std::string text = lf_line_breaks(without_utf8_bom(item));
                if (text.find('[') != std::string::npos && text.find(']') != std::string::npos)
                    if (auto lines = parse_lrc(text)) return LyricsResult::timed(std::move(*lines));
                return LyricsResult::text(std::move(text));
            }
        }
    } catch (const std::exception&) {
        // An unreadable file holds no lyrics as far as the panel is concerned.
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> lrc_sidecar_file(const std::filesystem::path& asked) {
    std::error_code ec;
    if (std::filesystem::symlink_status(asked, ec).type() != std::filesystem::file_type::not_found) return asked;
    // Taggers on Windows write "Song.LRC", which the system there finds under "Song.lrc";
    // here it is only found by listing the folder, and only where no such name exists.
    const std::string file_name = asked.filename().native();
    const std::string_view name[] = {file_name};
    return platform::entry_in_other_case(asked.parent_path(), name, [](const std::filesystem::path& p) {
        std::error_code e;
        return std::filesystem::is_regular_file(p, e);
    });
}

std::optional<LyricsResult> read_lrc_sidecar(const std::filesystem::path& asked) {
    if (!ends_with_ignoring_ascii_case(asked.native(), ".lrc")) return std::nullopt;
    const auto path = lrc_sidecar_file(asked);
    if (!path) return std::nullopt;
    std::string text;
    try {
        text = read_regular_file(path->native(), kMaxSidecarBytes);
    } catch (const FileOpenError&) {
        return std::nullopt;
    }
    // LRC editors on Windows save "Unicode" (UTF-16) or the code page as often as UTF-8; a
    // UTF-8 mark before the first time tag would stand in for that line's words.
    text = lf_line_breaks(text_file_to_utf8(text));
    if (blank(text)) return std::nullopt;
    if (auto lines = parse_lrc(text)) return LyricsResult::timed(std::move(*lines));
    return LyricsResult::text(std::move(text));
}

std::optional<LyricsResult> lyrics_from_lrclib_json(const json& record) {
    if (!record.is_object()) return std::nullopt;
    auto text_at = [&](const char* key) -> std::optional<std::string> {
        auto it = record.find(key);
        if (it == record.end() || !it->is_string() || blank(it->get_ref<const std::string&>())) return std::nullopt;
        return it->get<std::string>();
    };
    if (auto synced = text_at("syncedLyrics"))
        if (auto lines = parse_lrc(*synced)) return LyricsResult::timed(std::move(*lines));
    if (auto plain = text_at("plainLyrics")) return LyricsResult::text(std::move(*plain));
    return std::nullopt;
}

}  // namespace mavelin::lyrics
