#include "lib/sqlite/folded_like.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace mavelin::sqlite {

namespace {

// The typographic apostrophe (MusicBrainz writes "Don’t"), its opening twin, the modifier
// letter and the acute accent a German keyboard types for one, in UTF-8: each matches the
// typewriter's "'", which most users type and most files hold.
constexpr std::string_view kApostrophes[] = {"\u2019", "\u2018", "\u02bc", "\u00b4"};

std::string fold_for_match(std::string_view s) {
    std::string folded = fold_case_unicode(s);
    if (is_ascii(folded)) return folded;
    for (const auto a : kApostrophes)
        for (auto at = folded.find(a); at != std::string::npos; at = folded.find(a, at + 1)) folded.replace(at, a.size(), "'");
    return folded;
}

}  // namespace

void define_fold_case(Connection& conn) {
    auto st = conn.prepare("SELECT 1 FROM pragma_function_list WHERE name = ?1");
    st.bind(1, kFoldCaseFunction);
    if (st.step()) return;
    conn.define_text_function(kFoldCaseFunction, [](std::string_view s) { return fold_for_match(s); });
}

namespace {

constexpr bool is_s(char c) noexcept { return c == 's' || c == 'S'; }

// The bytes of the character that starts at `at` (ill-formed input a byte at a time).
std::size_t character_bytes(std::string_view s, std::size_t at) noexcept {
    std::size_t end = at + 1;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
    return end - at;
}

// The shape of one spelling. A letter whose case folds into more than one (ß into ss) and
// a pair of ASCII s, which a text may hold as ß, stand for any run of characters: LIKE has
// no way to say "one character or two".
std::string shape_of(std::string_view form) {
    std::string shape;
    for (std::size_t at = 0; at < form.size();) {
        const char c = form[at];
        if (is_s(c) && at + 1 < form.size() && is_s(form[at + 1])) {
            shape += '%';
            at += 2;
        } else if (c == '\'') {
            shape += '_';  // a text may hold any of the apostrophes
            ++at;
        } else if (static_cast<unsigned char>(c) < 0x80) {
            shape += c;
            ++at;
        } else {
            const auto n = character_bytes(form, at);
            shape += utf8_length(fold_case_unicode(form.substr(at, n))) > 1 ? '%' : '_';
            at += n;
        }
    }
    return shape;
}

// What a text spelt otherwise may hold: ß for "ss", another apostrophe for "'".
bool holds_other_spelling(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\'' || (i + 1 < s.size() && is_s(s[i]) && is_s(s[i + 1]))) return true;
    return false;
}

}  // namespace

std::vector<FoldedPattern> folded_patterns(std::string_view pattern) {
    std::vector<FoldedPattern> out;
    if (is_ascii(pattern) && !holds_other_spelling(pattern)) return out;
    for (const auto& form : {std::string(pattern), to_nfc(pattern), to_nfd(pattern)}) {
        auto folded = fold_for_match(form);
        if (std::any_of(out.begin(), out.end(), [&](const FoldedPattern& p) { return p.folded == folded; })) continue;
        out.push_back({std::move(folded), shape_of(form)});
    }
    return out;
}

std::string folded_like_sql(std::string_view expr, int folded_param, int shape_param) {
    return fmt::format("({} LIKE ?{} AND {}({}) LIKE ?{})", expr, shape_param, kFoldCaseFunction, expr, folded_param);
}

}  // namespace mavelin::sqlite
