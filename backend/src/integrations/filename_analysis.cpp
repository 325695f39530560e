#include "integrations/filename_analysis.hpp"

#include <algorithm>
#include <memory>

#include <re2/re2.h>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "library/audio_extensions.hpp"

namespace mavelin::integrations {

namespace {

re2::StringPiece piece(std::string_view s) { return {s.data(), s.size()}; }

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Each junk pattern with a literal its every match holds: a name without it skips the
// pattern (most names carry no junk, and a search that cannot match still costs a pass).
struct JunkPattern {
    std::unique_ptr<RE2> re;
    std::string_view needed;
};

// The words that begin a guest credit.
constexpr const char* kGuestMarker = R"((?:feat\.?|ft\.?|featuring|f/|w/))";

// The brackets that end a guest credit: the ASCII ones, and the full-width and lenticular
// ones that names written in Japanese or Chinese use ("曲（feat. 初音ミク）").
constexpr const char* kCreditBrackets = R"(()\[\]\x{FF08}\x{FF09}\x{FF3B}\x{FF3D}\x{3010}\x{3011})";

// What may stand between a track number and the name: dots, underscores, hyphens, and the
// typographic dashes of kTitleDashes.
constexpr const char* kNumberSeparator = R"((?:[._\-]|\x{2013}|\x{2014}))";

// The dashes with blanks around them that part artist from title (and artist from album):
// the hyphen as most names have it, and the en and em dash that downloaders, Windows and
// macOS put in its place.
constexpr std::string_view kTitleDashes[] = {" - ", " \u2013 ", " \u2014 "};

// The first such dash in `s`, whichever kind: where it begins and how long it is.
struct TitleDash {
    std::size_t at, size;
};
std::optional<TitleDash> title_dash(std::string_view s) {
    std::optional<TitleDash> first;
    for (const std::string_view dash : kTitleDashes)
        if (const auto at = s.find(dash); at != std::string_view::npos && (!first || at < first->at))
            first = TitleDash{at, dash.size()};
    return first;
}

struct Patterns {
    // A pattern that does not compile stays out of the set; the others keep their order.
    std::vector<JunkPattern> junk;
    // A copy's number is a small one ("Song (2)"); four digits are the year that ends many
    // names ("Live at Wembley (1986)"), which neither makes a copy nor may be cleaned away.
    RE2 copy_name{R"(^(.*\S)\s*\(\d{1,3}\)$)"};
    RE2 empty_brackets{R"([(\[]\s*[)\]])"};
    // The marker begins a word: "Swift - Song" or "Daft Punk - Song" credit no guest. Nor
    // does a name that ends the artist ("Little Feat - Willin'"): a guest never begins
    // with the dash before the title.
    RE2 featuring{std::string(R"((?i)\b)") + kGuestMarker + R"(\s+([^)" + kCreditBrackets + R"(\-][^)" +
                  kCreditBrackets + "]*)"};
    // The same credit, its marker captured, for where it begins.
    RE2 credit{std::string(R"((?i)\b()") + kGuestMarker + R"()\s+[^)" + kCreditBrackets + R"(\-])"};
    RE2 copy_suffix{R"(\s*\(\d{1,3}\)\s*$)"};
    RE2 track_number{std::string(R"(^\s*(\d{1,3})\s*)") + kNumberSeparator + R"(+\s*)"};
    // "1-03 Title", "1-03 - Artist - Title": disc, hyphen, padded track, as rippers number
    // the files of a multi-disc album; read as a plain number, the track would become the
    // artist. Box sets run to tens of discs ("12-03"). A padded first number
    // ("01-50 Cent - …") is a track followed by the name.
    RE2 disc_track_number{std::string(R"(^\s*(?:\d|[1-9]\d)-(\d{2})(?:\s*)") + kNumberSeparator + R"(+\s*|\s+))"};
    // "01 Title", "07 Artist - Title": a padded number and a blank, the way taggers and
    // players name their files. Only a padded one: "99 Problems" or "2 Unlimited - …"
    // begin with a number that is their name's.
    RE2 padded_track_number{R"(^\s*(0\d{1,2})\s+)"};
    // The same padded number where it follows the artist ("Artist - 01 - Title") or the
    // album behind it ("Artist - Album - 01 Title", as Bandcamp names its downloads).
    // Unpadded numbers there begin titles ("2-4-6-8 Motorway", "99 Problems").
    RE2 inner_track_number{std::string(R"(^(0\d{1,2})(?:\s*)") + kNumberSeparator + R"(+\s*|\s+))"};
    // "CD1 - 01 - Title", "Disc 2 - 05 Title": the discs of an album ripped into one folder.
    // The label before the track number names no artist, and the number after it is the
    // track's.
    RE2 disc_label{std::string(R"((?i)^\s*(?:cd|disc|disk)\s*\d{1,2}\s*)") + kNumberSeparator + R"(+\s*)"};
    // "Track 01 - Title": the word a ripper writes before the number is no artist.
    RE2 track_label{std::string(R"((?i)^\s*track\s*(\d{1,3})\s*)") + kNumberSeparator + R"(+\s*)"};
    // "A1. Title", "B2 - Artist - Title": a record side's position, as vinyl rips are named.
    // Only a point, or a dash with artist and title still after it, marks one: the band A1
    // names its songs "A1 - Caught in the Middle", and "B52 Love Shack" is a title. Before
    // a dash the position has one digit: "D12 - My Band - Radio Edit" is the group D12's.
    RE2 side_position{std::string(R"(^\s*[A-H](\d{1,2})\s*()") + kNumberSeparator + R"(+)\s*)"};
    RE2 dash_then_space{R"(^(.+?)-\s+(.+)$)"};
    RE2 space_then_dash{R"(^(.+?)\s+-(.+)$)"};

    Patterns() {
        const std::pair<const char*, std::string_view> kJunk[] = {
            {R"((?i)https?://\S+)", "://"},
            {R"((?i)www\.[^\s)\]]+)", "."},
            {R"((?i)\([^)]*\b[\w-]+\.(?:com|net|org|to|cc|me|info|biz|ru|de|io)\b[^)]*\))", ")"},
            {R"(\[[^\]]+\])", "]"}};
        for (const auto& [p, needed] : kJunk) {
            auto re = std::make_unique<RE2>(p, RE2::Quiet);
            if (re->ok()) junk.push_back({std::move(re), needed});
        }
    }
};

const Patterns& patterns() {
    static const Patterns p;  // initialised once; concurrent first users wait
    return p;
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    if (what.empty()) return;
    std::size_t pos = 0;
    while ((pos = s.find(what, pos)) != std::string::npos) {
        s.replace(pos, what.size(), with);
        pos += with.size();
    }
}

std::string without_junk(std::string_view text, const std::vector<std::string>& junk) {
    std::string s(text);
    for (const auto& j : junk) replace_all(s, j, " ");
    return s;
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

std::string underscores_to_blanks(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '_') c = ' ';
    return out;
}

// The extension of the last component (after its last dot, the name not only starting
// with it); nullopt without one.
std::optional<std::string_view> file_extension(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace

std::string_view file_stem(std::string_view path) noexcept {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return name;
}

namespace {

// The stem as read for artist, title and guests: "Song.mp3.mp3" (saved with its extension
// hidden) or "Song.flac.mp3" (a converter's output) still holds the old audio extension,
// which is no part of the title or of a guest's name. Empty when the stem is not UTF-8.
std::string_view analysed_name(std::string_view path) {
    std::string_view name = file_stem(path);
    if (!is_valid_utf8(name)) return {};
    if (const auto ext = file_extension(name))
        for (const std::string_view audio : library::kBuiltinAudioExtensions)
            if (equal_ignoring_ascii_case(*ext, audio)) return name.substr(0, name.size() - ext->size() - 1);
    return name;
}

}  // namespace

std::vector<std::string> find_title_junk(std::string_view text) {
    std::vector<std::string> out;
    for (const auto& [re, needed] : patterns().junk) {
        if (!has(text, needed)) continue;
        re2::StringPiece input = piece(text);
        re2::StringPiece match;
        std::size_t pos = 0;
        while (pos <= text.size() &&
               re->Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
            out.emplace_back(match.data(), match.size());
            const auto end = static_cast<std::size_t>(match.data() - text.data()) + match.size();
            pos = match.empty() ? end + 1 : end;
        }
    }
    return out;
}

std::optional<std::string> copy_original_name(std::string_view path) {
    const std::string_view raw = file_stem(path);
    if (raw.empty() || !is_valid_utf8(raw)) return std::nullopt;
    std::string base;
    if (!has(raw, ")")) return std::nullopt;
    if (!RE2::FullMatch(piece(trim_unicode(raw)), patterns().copy_name, &base)) return std::nullopt;
    base = trimmed(base);
    if (base.empty()) return std::nullopt;
    if (auto ext = file_extension(path); ext && !ext->empty() && is_valid_utf8(*ext)) base += "." + std::string(*ext);
    return base;
}

std::optional<std::size_t> guest_credit_at(std::string_view text) {
    re2::StringPiece marker;
    if (!RE2::PartialMatch(piece(text), patterns().credit, &marker)) return std::nullopt;
    return static_cast<std::size_t>(marker.data() - text.data());
}

std::vector<std::string> extract_featured_artists(std::string_view text, const WholeName& whole) {
    std::vector<std::string> out;
    std::string captured;
    if (!RE2::PartialMatch(piece(text), patterns().featuring, &captured)) return out;
    std::string_view rest = trim_unicode(captured);
    // "Artist feat. Guest - Title": the guests end where the name's title begins.
    if (auto dash = title_dash(rest)) rest = trim_unicode(rest.substr(0, dash->at));
    // "Song ft. Guest www.mp3-site.com": the address a download site appended ends the guests,
    // as it is no part of the title either.
    if (const auto junk = find_title_junk(rest); !junk.empty()) {
        std::size_t end = rest.size();
        for (const auto& j : junk) end = std::min(end, rest.find(j));
        rest = trim_unicode(rest.substr(0, end));
    }
    // The pieces between separators, as spans of `rest`, so that neighbours can be taken
    // together again with the separators they stood around.
    struct Span {
        std::size_t begin, end;
    };
    std::vector<Span> spans;
    for (std::size_t at = 0;;) {
        const auto mark = rest.find_first_of(",&;", at);
        const auto part = rest.substr(at, mark == std::string_view::npos ? std::string_view::npos : mark - at);
        for (std::size_t from = 0;;) {
            const auto cut = part.find(" x ", from);
            spans.push_back({at + from, at + (cut == std::string_view::npos ? part.size() : cut)});
            if (cut == std::string_view::npos) break;
            from = cut + 3;
        }
        if (mark == std::string_view::npos) break;
        at = mark + 1;
    }
    auto text_of = [&](std::size_t i, std::size_t j) {
        return trim_unicode(rest.substr(spans[i].begin, spans[j].end - spans[i].begin));
    };
    // "Earth, Wind & Fire" or "Simon & Garfunkel" is one guest when the caller knows it as
    // one name; "Jay-Z & Kanye West" stays two when both are known on their own too (a
    // collaboration credited as a track's artist).
    auto one_name = [&](std::size_t i, std::size_t j) {
        if (!whole(text_of(i, j))) return false;
        for (std::size_t k = i; k <= j; ++k)
            if (!whole(text_of(k, k))) return true;
        return false;
    };
    for (std::size_t i = 0; i < spans.size();) {
        // The longest such run from each piece wins. No band name runs to more pieces than
        // this, and a name of thousands of commas costs no more than a few runs per piece.
        constexpr std::size_t kLongestRun = 8;
        std::size_t last = i;
        if (whole)
            for (std::size_t j = std::min(spans.size(), i + kLongestRun) - 1; j > i; --j)
                if (one_name(i, j)) {
                    last = j;
                    break;
                }
        if (auto name = text_of(i, last); !name.empty()) out.emplace_back(name);
        i = last + 1;
    }
    return out;
}

std::vector<std::string> featured_in_path(std::string_view path, const WholeName& whole) {
    const std::string_view name = analysed_name(path);
    // "Eminem_-_Love_The_Way_You_Lie_feat._Rihanna": a name without any blank spells its
    // blanks as underscores, as its artist and title are read too; read as it stands, its
    // marker neither begins a word nor is followed by white space, and the guest is lost.
    if (has(name, "_") && name.find_first_of(" \t\n\v\f\r") == std::string_view::npos)
        return extract_featured_artists(underscores_to_blanks(name), whole);
    return extract_featured_artists(name, whole);
}

std::string strip_copy_suffix(std::string_view text) {
    std::string s(text);
    if (has(s, ")")) RE2::Replace(&s, patterns().copy_suffix, "");
    return s;
}

std::string clean_file_name(std::string_view text) {
    std::string s = strip_copy_suffix(without_junk(text, find_title_junk(text)));
    if (s.find_first_of(")]") != std::string::npos) RE2::GlobalReplace(&s, patterns().empty_brackets, " ");
    return collapse_unicode_space(s);
}

std::string clean_metadata_text(std::string_view text) {
    return collapse_unicode_space(without_junk(text, find_title_junk(text)));
}

namespace {

FilenameAnalysis analysis_as_spelt(std::string_view path) {
    const auto& p = patterns();
    FilenameAnalysis out;
    const std::string_view name = analysed_name(path);

    out.junk = find_title_junk(name);
    out.is_copy = copy_original_name(path);
    out.featured = featured_in_path(path);

    std::string s = without_junk(name, out.junk);
    if (s.find_first_of(")]") != std::string::npos) RE2::GlobalReplace(&s, p.empty_brackets, " ");
    s = trimmed(strip_copy_suffix(collapse_unicode_space(s)));

    if (re2::StringPiece input = piece(s); RE2::Consume(&input, p.disc_label))
        if (std::string rest = trimmed(std::string_view(input.data(), input.size())); !rest.empty()) s = std::move(rest);

    if (re2::StringPiece input = piece(s), side, separator; RE2::Consume(&input, p.side_position, &side, &separator)) {
        std::string rest = trimmed(std::string_view(input.data(), input.size()));
        const bool dashed = side.size() == 1 && (title_dash(rest) || has(rest, "_-_"));
        if (!rest.empty() && (separator == "." || dashed)) s = std::move(rest);
    }

    std::string base = s;
    // A number with nothing after it stays part of the title.
    auto leading_number = [&](const RE2& re) {
        std::string number;
        re2::StringPiece input = piece(s);
        if (!RE2::Consume(&input, re, &number)) return false;
        std::string rest = trimmed(std::string_view(input.data(), input.size()));
        if (rest.empty()) return false;
        base = std::move(rest);
        out.track_number = static_cast<std::uint32_t>(std::stoul(number));
        return true;
    };
    // A number followed by separators alone ("01 -") is no track number, blank or not.
    if (!leading_number(p.track_label) && !leading_number(p.disc_track_number) && !leading_number(p.track_number) &&
        !RE2::PartialMatch(piece(s), p.track_number))
        leading_number(p.padded_track_number);
    base = trimmed(base);

    auto numbered_title = [&](std::string title) {
        const std::string_view t = title;
        const auto album_end = title_dash(t);
        for (std::string_view from : {t, album_end ? t.substr(album_end->at + album_end->size) : std::string_view{}}) {
            std::string number;
            re2::StringPiece input = piece(from);
            if (!RE2::Consume(&input, p.inner_track_number, &number)) continue;
            std::string rest = trimmed(std::string_view(input.data(), input.size()));
            if (rest.empty()) continue;
            out.track_number = static_cast<std::uint32_t>(std::stoul(number));
            return rest;
        }
        return title;
    };
    auto found = [&](std::string artist, std::string title) {
        if (artist.empty() || title.empty()) return false;
        if (!out.track_number) title = numbered_title(std::move(title));
        out.artist = std::move(artist);
        out.title = std::move(title);
        out.confidence = 0.85f;
        return true;
    };
    if (auto dash = title_dash(base);
        dash && found(trimmed(base.substr(0, dash->at)), trimmed(base.substr(dash->at + dash->size))))
        return out;
    if (auto at = base.find("_-_"); at != std::string::npos &&
                                    found(trimmed(underscores_to_blanks(base.substr(0, at))),
                                          trimmed(underscores_to_blanks(base.substr(at + 3)))))
        return out;
    for (const RE2* re : {&p.dash_then_space, &p.space_then_dash}) {
        std::string a, t;
        if (RE2::FullMatch(piece(base), *re, &a, &t) && found(trimmed(a), trimmed(t))) return out;
    }
    out.title = trimmed(underscores_to_blanks(base));
    return out;
}

}  // namespace

FilenameAnalysis analyze_filename(std::string_view path) {
    FilenameAnalysis out = analysis_as_spelt(path);
    // A name from a Mac spells its accents decomposed, while tags and the statistics hold
    // them composed: taken as it stands, the artist already stored would read as another
    // one, and a fix would write the decomposed spelling into the file's tags.
    for (auto* text : {&out.artist, &out.title})
        if (*text) **text = to_nfc(**text);
    return out;
}

}  // namespace mavelin::integrations
