#include "radio/station_url.hpp"
// Boost.URL is used header-only; this is the one translation unit that compiles it.
#include <boost/url/src.hpp>

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"

namespace mavelin::radio {

namespace {

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> endings) {
    return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return s.ends_with(e); });
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// What the URL standard escapes where the parser's grammar refuses the byte outright.
void append_escaped(std::string& out, std::string_view part) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (unsigned char c : part) {
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// The address as browsers take it, in the form the parser reads: tabs and line breaks
// dropped wherever they are (an address copied from wrapped text), blanks, umlauts and the
// like in the user name, path, query and fragment percent-encoded, and a host in other
// letters than ASCII in its ASCII form. nullopt when such a host has none.
std::optional<std::string> web_form(std::string_view text) {
    std::string joined;
    joined.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') joined += c;
    const auto scheme_end = joined.find("://");
    if (scheme_end == std::string::npos) return joined;
    const auto authority = scheme_end + 3;
    const auto authority_end = std::min(joined.find_first_of("/?#", authority), joined.size());
    const auto at = joined.rfind('@', authority_end);
    const auto host = at != std::string::npos && at >= authority ? at + 1 : authority;
    auto host_end = authority_end;
    if (joined.compare(host, 1, "[") != 0) host_end = std::min(joined.find(':', host), authority_end);

    std::string out = joined.substr(0, authority);
    append_escaped(out, std::string_view(joined).substr(authority, host - authority));
    const std::string_view name = std::string_view(joined).substr(host, host_end - host);
    if (is_ascii(name)) {
        out += name;
    } else {
        auto ascii = domain_to_ascii(name);
        // A wide solidus or colon maps to "/" or ":": the host would end elsewhere.
        if (!ascii || ascii->find_first_of(" #%/:<>?@[\\]^|") != std::string::npos) return std::nullopt;
        out += *ascii;
    }
    out.append(joined, host_end, authority_end - host_end);
    append_escaped(out, std::string_view(joined).substr(authority_end));
    return out;
}

// Where an IPv6 host stands in an absolute address: the offsets of its "[" and its "]";
// none for any other host.
std::optional<std::pair<std::size_t, std::size_t>> bracketed_host(std::string_view text) {
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const auto authority = scheme_end + 3;
    const auto authority_end = std::min(text.find_first_of("/?#", authority), text.size());
    const auto at = text.rfind('@', authority_end);
    const auto host = at != std::string_view::npos && at >= authority ? at + 1 : authority;
    if (text.compare(host, 1, "[") != 0) return std::nullopt;
    const auto close = text.find(']', host);
    if (close == std::string_view::npos || close > authority_end) return std::nullopt;
    return std::pair{host, close};
}

bool is_zone_text(std::string_view zone) noexcept {
    if (zone.empty()) return false;
    for (std::size_t i = 0; i < zone.size(); ++i) {
        const char c = zone[i];
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (alnum || c == '-' || c == '.' || c == '_' || c == '~') continue;
        if (c != '%' || i + 2 >= zone.size() || hex_digit_value(zone[i + 1]) < 0 || hex_digit_value(zone[i + 2]) < 0)
            return false;
        i += 2;
    }
    return true;
}

// An IPv6 host's zone, the link that a link-local address is reached on
// ("[fe80::1%25eth0]", or "[fe80::1%eth0]" as the system writes it): the parser's grammar
// does not know it, so it is taken out of `text` before parsing and put back afterwards.
// Returns it in the address's form ("%25eth0"), empty when the host has none; nullopt when
// what follows the "%" is no zone.
std::optional<std::string> take_zone(std::string& text) {
    const auto host = bracketed_host(text);
    if (!host) return std::string();
    const auto [open, close] = *host;
    const auto percent = text.find('%', open);
    if (percent > close) return std::string();
    std::string_view zone = std::string_view(text).substr(percent + 1, close - percent - 1);
    if (zone.starts_with("25")) zone.remove_prefix(2);
    if (!is_zone_text(zone)) return std::nullopt;
    std::string written = "%25" + std::string(zone);
    text.erase(percent, close - percent);
    return written;
}

void put_zone(std::string& text, std::string_view zone) {
    if (zone.empty()) return;
    if (const auto host = bracketed_host(text)) text.insert(host->second, zone);
}

}  // namespace

std::optional<StationUrl> parse_station_url(std::string_view typed) {
    auto text = web_form(typed);
    if (!text) return std::nullopt;
    const auto zone = take_zone(*text);
    if (!zone) return std::nullopt;
    auto parsed = boost::urls::parse_absolute_uri(*text);
    if (!parsed) return std::nullopt;
    const auto& u = *parsed;
    if (!zone->empty() && u.host_type() != boost::urls::host_type::ipv6) return std::nullopt;
    const std::string scheme = ascii_lower(u.scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
    // The parser ends a port at its first non-digit and reads the rest as a path with no
    // leading "/": "a.example:evil.example" would be written back as another host.
    if (!u.encoded_path().empty() && u.encoded_path().front() != '/') return std::nullopt;
    StationUrl out;
    // Hosts compare without case; the standard writes them in lower case.
    out.host = ascii_lower(u.encoded_host());
    // A zone names an interface, whose name keeps its letter case.
    if (!zone->empty()) out.host.insert(out.host.size() - 1, *zone);
    out.path = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    out.text = scheme + "://";
    if (u.has_userinfo()) out.text += std::string(u.encoded_userinfo()) + "@";
    out.text += out.host;
    const bool default_port = (scheme == "http" && u.port() == "80") || (scheme == "https" && u.port() == "443");
    if (u.has_port() && !u.port().empty() && !default_port) out.text += ":" + std::string(u.port());
    out.text += out.path;
    if (u.has_query()) out.text += "?" + std::string(u.encoded_query());
    if (u.has_fragment()) out.text += "#" + std::string(u.encoded_fragment());
    return out;
}

std::optional<StationUrl> parse_station_url_at(std::string_view ref, const StationUrl& base) {
    if (auto absolute = parse_station_url(ref)) return absolute;
    std::string escaped;
    append_escaped(escaped, ref);
    const auto relative = boost::urls::parse_relative_ref(escaped);
    std::string base_text = base.text;
    const auto zone = take_zone(base_text);
    const auto from = boost::urls::parse_absolute_uri(base_text);
    if (escaped.empty() || !relative || !zone || !from) return std::nullopt;
    boost::urls::url resolved;
    if (!boost::urls::resolve(*from, *relative, resolved)) return std::nullopt;
    std::string text(resolved.buffer());
    // An entry that names no server of its own is on the list's server, on its link.
    if (!relative->has_authority()) put_zone(text, *zone);
    return parse_station_url(text);
}

bool has_web_scheme(std::string_view text) noexcept {
    const auto begins = [text](std::string_view scheme) {
        return text.size() >= scheme.size() && equal_ignoring_ascii_case(text.substr(0, scheme.size()), scheme);
    };
    return begins("http://") || begins("https://");
}

StationUrl normalize_station_url(std::string_view raw) {
    const std::string_view trimmed = trim_unicode(raw);
    if (trimmed.empty()) throw Error("Bitte eine URL eingeben.");
    std::string text(trimmed);
    if (!has_web_scheme(text)) text = "https://" + text;
    auto url = parse_station_url(text);
    if (!url) throw Error("Die URL ist ungültig.");
    return *url;
}

bool looks_like_stream_url(const StationUrl& url, const std::optional<std::string>& content_type) {
    const std::string path = ascii_lower(url.path);
    if (ends_with_any(path, {".mp3", ".aac", ".m4a", ".ogg", ".opus", ".flac", ".wav", ".m3u", ".m3u8", ".pls"}))
        return true;
    if (!content_type) return false;
    const std::string ct = ascii_lower(*content_type);
    return ct.starts_with("audio/") || contains(ct, "mpegurl") || contains(ct, "x-scpls") || contains(ct, "ogg");
}

bool looks_like_playlist_url(const StationUrl& url, const std::optional<std::string>& content_type) {
    if (ends_with_any(ascii_lower(url.path), {".m3u", ".m3u8", ".pls"})) return true;
    return content_type && is_playlist_content_type(*content_type);
}

bool is_playlist_content_type(std::string_view content_type) {
    const std::string ct = ascii_lower(content_type);
    return contains(ct, "mpegurl") || contains(ct, "x-scpls");
}

bool is_usable_station_name(std::string_view name) {
    const std::string s = to_lower_unicode(name);
    if (s.empty()) return false;
    if (contains(s, "unspecified")) return false;
    if (s.size() >= 7 && s.starts_with("no name")) return false;
    if (s.size() <= 3) return true;
    return !ends_with_any(s, {".aac", ".mp3", ".ogg", ".opus", ".m3u", ".m3u8", ".pls", ".flac"});
}

std::string_view strip_www(std::string_view host) noexcept {
    while (host.starts_with("www.")) host.remove_prefix(4);
    return host;
}

std::vector<std::string> station_name_from_url(const StationUrl& url) {
    // Searched as station names are written: "münchen", not its "xn--" form.
    const std::string host = to_lower_unicode(domain_to_unicode(strip_www(url.host)));
    std::vector<std::string> labels;
    for (std::size_t start = 0;;) {
        auto dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    std::vector<std::string> names;
    const std::string& first = labels.front();
    names.push_back(first);
    if (first.size() >= 5 && first.starts_with("my")) names.push_back(first.substr(2));
    std::string spaced = first;
    std::replace(spaced.begin(), spaced.end(), '-', ' ');
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    names.emplace_back(trim_unicode(spaced));
    if (labels.size() >= 2) {
        std::string joined;
        for (std::size_t i = 0; i + 1 < labels.size(); ++i) {
            if (i) joined += ' ';
            joined += labels[i];
        }
        names.push_back(joined);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::erase_if(names, [](const std::string& n) { return n.size() < 3; });
    return names;
}

std::int64_t score_radio_candidate(const RadioBrowserStation& station, const StationUrl& url,
                                   const std::vector<std::string>& names) {
    std::int64_t score = std::int64_t{std::max(station.votes, 0)} + std::int64_t{std::max(station.clickcount, 0)};
    const std::string bare = to_lower_unicode(strip_www(url.host));
    const std::string homepage = to_lower_unicode(station.homepage.value_or(""));
    if (!bare.empty()) {
        if (contains(homepage, bare)) score += 100000;
        if (contains(to_lower_unicode(station.url_resolved.value_or(station.url)), bare)) score += 60000;
    }
    const std::string name = to_lower_unicode(station.name);
    for (const auto& n : names) {
        if (contains(name, n)) score += 20000;
        if (contains(homepage, n)) score += 10000;
    }
    if (station.lastcheckok == 1) score += 5000;
    return score;
}

}  // namespace mavelin::radio
