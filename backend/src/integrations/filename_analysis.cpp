#include "integrations/filename_analysis.hpp"

#include <re2/re2.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace mavelin::integrations {

namespace {

// The last component of the path without its extension, as a file stem: a leading dot
// alone is no extension; "." and ".." and a path ending in "/" have no file name.
std::string_view file_stem(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    return name;
}

const RE2& featuring_pattern() {
    // Not bound to word boundaries: "ft" followed by white space inside a word matches too.
    static const RE2 re(R"((?i)(?:feat\.?|ft\.?|featuring|f/|w/)\s+([^()\[\]]+))");
    return re;
}

}  // namespace

FilenameAnalysis analyze_filename(std::string_view path) {
    FilenameAnalysis out;
    const std::string_view stem = file_stem(path);
    if (stem.empty() || !is_valid_utf8(stem)) return out;
    std::string captured;
    if (!RE2::PartialMatch(re2::StringPiece(stem.data(), stem.size()), featuring_pattern(), &captured)) return out;
    std::string_view rest = trim_unicode(captured);
    while (true) {
        auto cut = rest.find_first_of(",&;");
        auto piece = trim_unicode(rest.substr(0, cut));
        if (!piece.empty()) out.featured.emplace_back(piece);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return out;
}

}  // namespace mavelin::integrations
