/*
 * Turns a radio response's headers into the metadata interval, the station texts and a format
 * name. An interval that does not parse becomes none, which IcySplitter treats as a body of audio
 * alone.
 */
#include "audio/icy_stream.hpp"

#include <charconv>

#include "core/ascii.hpp"
#include "core/text.hpp"

namespace mavelin::audio {

namespace {

std::optional<std::string> trimmed(std::optional<std::string> v) {
    if (!v) return v;
    return std::string(trim_unicode(*v));
}

std::optional<std::uint64_t> parse_metaint(std::optional<std::string> v) {
    if (!v) return std::nullopt;
    std::string_view s = trim_unicode(*v);
    // from_chars takes no leading plus, so "+16000" reads as 16000 only with the sign removed.
    if (s.starts_with('+')) s.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    // The number must fill the whole text: "16000 bytes" gives none, as does a value past 64 bits.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty() || n == 0) return std::nullopt;
    return n;
}

}  // namespace

IcyHeaders read_icy_headers(const net::Response& head) {
    return {parse_metaint(head.plain_header("icy-metaint")), trimmed(head.plain_header("icy-name")),
            trimmed(head.plain_header("icy-genre"))};
}

std::optional<std::string> radio_format_hint(std::string_view content_type) {
    const std::string ct = ascii_lower(content_type);
    auto has = [&](std::string_view s) { return ct.find(s) != std::string::npos; };
    if (has("mpeg") || has("mp3")) return "mp3";
    if (has("aac")) return "aac";
    if (has("ogg") || has("opus") || has("vorbis")) return "ogg";
    // Reached only without an Ogg match: "audio/ogg; codecs=flac" has already answered "ogg", the
    // container.
    if (has("flac")) return "flac";
    return std::nullopt;
}

}  // namespace mavelin::audio
