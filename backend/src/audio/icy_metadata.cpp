#include "audio/icy_metadata.hpp"

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace mavelin::audio {

std::optional<std::string> parse_icy_metadata(std::string_view block) {
    auto is_space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v' || ch == '\0'; };
    while (!block.empty() && is_space(block.back())) block.remove_suffix(1);
    const std::string lower = ascii_lower(block);
    const auto key = lower.find("streamtitle=");
    if (key == std::string::npos) return std::nullopt;
    std::string_view rest = block.substr(key + 12);
    std::string_view title;
    if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) {
        const char q = rest.front();
        rest.remove_prefix(1);
        const std::string end{q, ';'};
        auto e = rest.find(end);
        // Without a closing "';" the value runs to its last quote: the first may be an
        // apostrophe of the title ("Guns N' Roses").
        if (e == std::string_view::npos) e = rest.rfind(q);
        title = e == std::string_view::npos ? rest : rest.substr(0, e);
    } else {
        const auto e = rest.find(';');
        title = e == std::string_view::npos ? rest : rest.substr(0, e);
    }
    auto trim = [&] {
        while (!title.empty() && is_space(title.front())) title.remove_prefix(1);
        while (!title.empty() && is_space(title.back())) title.remove_suffix(1);
    };
    trim();
    // Servers build the title as "artist - title" even when the source sent one or neither:
    // " - " alone would show a dash as the song, and "Artist - " a dangling separator.
    if (title == "-") return std::nullopt;
    if (title.size() > 1 && title.front() == '-' && is_space(title[1])) {
        title.remove_prefix(1);
        trim();
    }
    if (title.size() > 1 && title.back() == '-' && is_space(title[title.size() - 2])) {
        title.remove_suffix(1);
        trim();
    }
    if (title.empty()) return std::nullopt;
    return std::string(title);
}

std::string icy_block_text(std::string_view raw) {
    // Some encoders put a byte order mark in front of the title they pass on. It is no
    // letter of it, and left in a block whose other bytes are not UTF-8 it turned into "ï»¿".
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (raw.find(kBom) == std::string_view::npos) return utf8_or_windows1252(raw);
    std::string kept;
    kept.reserve(raw.size());
    for (std::size_t at = 0; at < raw.size();) {
        const auto next = raw.find(kBom, at);
        kept.append(raw.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
        if (next == std::string_view::npos) break;
        at = next + kBom.size();
    }
    return utf8_or_windows1252(kept);
}

}  // namespace mavelin::audio
