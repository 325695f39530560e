#include "lib/sqlite/folded_like.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace mavelin::sqlite {

void define_fold_case(Connection& conn) {
    auto st = conn.prepare("SELECT 1 FROM pragma_function_list WHERE name = ?1");
    st.bind(1, kFoldCaseFunction);
    if (st.step()) return;
    conn.define_text_function(kFoldCaseFunction, [](std::string_view s) { return fold_case_unicode(s); });
}

std::vector<FoldedPattern> folded_patterns(std::string_view pattern) {
    std::vector<FoldedPattern> out;
    for (const auto& form : {std::string(pattern), to_nfc(pattern), to_nfd(pattern)}) {
        auto folded = fold_case_unicode(form);
        if (std::any_of(out.begin(), out.end(), [&](const FoldedPattern& p) { return p.folded == folded; })) continue;
        std::string shape;
        for (char c : form)
            if (static_cast<unsigned char>(c) < 0x80) shape += c;
            else if (static_cast<unsigned char>(c) >= 0xC0) shape += '_';
        out.push_back({std::move(folded), std::move(shape)});
    }
    return out;
}

std::string folded_like_sql(std::string_view expr, int folded_param, int shape_param) {
    return fmt::format("({} LIKE ?{} AND {}({}) LIKE ?{})", expr, shape_param, kFoldCaseFunction, expr, folded_param);
}

}  // namespace mavelin::sqlite
