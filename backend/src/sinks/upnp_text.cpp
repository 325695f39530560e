/*
 * Builds and reads the text that passes between the program and UPnP devices, without any network
 * access or shared state. Outgoing text is assembled from argument builders and wrapped by the
 * SOAP envelope; incoming text is searched for literal tags instead of being parsed as XML, and
 * the values found are turned into times, volumes, states and control URLs. Escaping is the rule
 * to watch: the envelope and the URI arguments insert what they get unchanged, so it must be
 * escaped beforehand, while the tag reader undoes one layer of it.
 */
#include "sinks/upnp_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include <boost/url/parse.hpp>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace mavelin::sinks {

// Works character by character in one pass, so the ampersands it writes are not escaped again.
// Each call adds one layer: text nested in an escaped document needs two.
std::string xml_escape(std::string_view raw) {
    const std::string text = xml_text(raw);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\r':
                // A parser reads a carriage return as it stands as a line feed, and a CR LF as
                // one: only its reference reaches the renderer as written.
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

namespace {

// The character a reference between "&" and ";" stands for, when it is one XML defines.
std::optional<std::uint32_t> reference_value(std::string_view ref) {
    if (ref == "amp") return '&';
    if (ref == "lt") return '<';
    if (ref == "gt") return '>';
    if (ref == "quot") return '"';
    if (ref == "apos") return '\'';
    // Two characters at least, so that one is left to look at after the "#" is removed.
    if (ref.size() < 2 || ref.front() != '#') return std::nullopt;
    ref.remove_prefix(1);
    int base = 10;
    if (ref.front() == 'x') {
        base = 16;
        ref.remove_prefix(1);
    }
    std::uint32_t cp = 0;
    // Reading into an unsigned 32-bit number refuses a sign and reports overflow, and the end
    // check refuses trailing text: "#xFC" gives 252, "#12a" and a bare "#x" give nothing.
    auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), cp, base);
    if (ref.empty() || ec != std::errc() || end != ref.data() + ref.size()) return std::nullopt;
    // Only characters XML allows: no NUL, no surrogate halves, nothing beyond Unicode.
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
    return cp;
}

}  // namespace

// Undoes exactly one layer: what a reference yields is not looked at again, so "&amp;lt;" becomes
// "&lt;" and not "<". An ampersand that starts no known reference is copied as it stands.
std::string xml_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '&') {
            const auto semi = text.find(';', i + 1);
            // At most 11 characters may stand between "&" and ";", so a stray ampersand is not
            // paired with a semicolon far behind it. The longest code point, "#1114111", takes 8.
            if (semi != std::string_view::npos && semi - i <= 12) {
                if (auto cp = reference_value(text.substr(i + 1, semi - i - 1))) {
                    append_utf8(out, *cp);
                    i = semi + 1;
                    continue;
                }
            }
        }
        out += text[i++];
    }
    return out;
}

// Finds the first opening tag written exactly so, without attributes or a namespace prefix, and
// reads to the first closing tag after it. An empty element gives an empty string; a missing or
// unclosed one gives nullopt.
std::optional<std::string> extract_xml_tag(std::string_view text, std::string_view tag) {
    const std::string open = fmt::format("<{}>", tag);
    const std::string close = fmt::format("</{}>", tag);
    auto start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    start += open.size();
    auto end = text.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    // Trimming comes before unescaping, so white space written as a reference stays part of the
    // value.
    return xml_unescape(trim_unicode(text.substr(start, end - start)));
}

std::optional<std::string> extract_filled_xml_tag(std::string_view text, std::string_view tag) {
    auto value = extract_xml_tag(text, tag);
    // Trimmed again because a value made only of white-space references is not empty after the
    // first trim. The value itself is returned untrimmed.
    if (!value || trim_unicode(*value).empty()) return std::nullopt;
    return value;
}

std::optional<double> parse_decimal(std::string_view text) noexcept {
    if (text.empty()) return std::nullopt;
    // from_chars takes a minus but no plus, so one plus is removed here; "+-5" and "++5" are
    // refused.
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    }
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // Out of range still reads (as the infinity or zero the text approaches).
    if (ec == std::errc::result_out_of_range) {
        if (end != text.data() + text.size()) return std::nullopt;
        std::string_view t = text;
        bool negative = t.front() == '-';
        // A huge exponent overflows, a tiny one underflows.
        auto e = t.find_first_of("eE");
        // "-1e999" thus reads as minus infinity and "1e-999" as 0.
        bool tiny = e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-';
        if (tiny) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Wants exactly three parts, hours, minutes and seconds, each of which may have a fraction:
// "0:03:25.5" gives 205.5. Parts above 59 are simply added up, so "0:90:00" gives 5400. A text
// such as "NOT_IMPLEMENTED" gives nullopt.
std::optional<double> parse_upnp_time(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string_view t = *text;
    double parts[3];
    std::size_t count = 0;
    while (true) {
        auto colon = t.find(':');
        auto piece = t.substr(0, colon);
        // Checked before the store below, since a fourth part would be written past the end of the
        // array.
        if (count == 3) return std::nullopt;
        auto v = parse_decimal(piece);
        if (!v) return std::nullopt;
        parts[count++] = *v;
        if (colon == std::string_view::npos) break;
        t.remove_prefix(colon + 1);
    }
    if (count != 3) return std::nullopt;
    return parts[1] * 60 + parts[0] * 3600 + parts[2];
}

std::string seek_time_text(double seconds) {
    std::uint64_t total = 0;
    if (std::isnan(seconds) || seconds <= 0) {
        total = 0;
    } else if (seconds >= 18446744073709551616.0) {
        total = std::numeric_limits<std::uint64_t>::max();
    } else {
        total = static_cast<std::uint64_t>(seconds);
    }
    // The fraction is already cut off: 3725.9 gives "01:02:05". Two digits are a minimum, so 100
    // hours print as "100:00:00".
    return fmt::format("{:02}:{:02}:{:02}", total / 3600, (total % 3600) / 60, total % 60);
}

// Maps 0..1 to the renderer's own steps, halves rounded up: 0.5 of 30 steps is 15, of 25 steps 13.
// NaN needs its own test because both comparisons below are false for it.
unsigned volume_number(double volume, unsigned steps) noexcept {
    if (std::isnan(volume)) volume = 0;
    if (volume < 0) volume = 0;
    if (volume > 1) volume = 1;
    return static_cast<unsigned>(std::round(volume * steps));
}

// `arguments` is inserted as it is: it must be well-formed XML with its values already escaped.
std::string soap_envelope(std::string_view service_type, std::string_view action, std::string_view arguments) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
        "<s:Body><u:{0} xmlns:u=\"{1}\">{2}</u:{0}></s:Body>\n"
        "</s:Envelope>",
        action, service_type, arguments);
}

// The double quotes are part of the header's value. Type and action have to be the ones given to
// soap_envelope.
std::string soap_action_header(std::string_view service_type, std::string_view action) {
    return fmt::format("\"{}#{}\"", service_type, action);
}

namespace {
// The host of an absolute URL, lower-cased; none when it does not read.
std::optional<std::string> url_host(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    return ascii_lower(parsed->encoded_host());
}

// "scheme://authority" of `base`; `base` itself when it does not read as a URL, which the
// host check below then refuses.
std::string url_origin(std::string_view base) {
    auto parsed = boost::urls::parse_uri(base);
    if (!parsed || !parsed->has_authority()) return std::string(base);
    return fmt::format("{}://{}", parsed->scheme(), parsed->encoded_authority());
}

// `base` up to the last "/" of its path, as a relative link in a page at `base` starts
// from: a description served from a folder names its control URLs below that folder.
std::string url_folder(std::string_view base) {
    // Only the path is searched for the slash, so one in a query does not count. A path of
    // "/dev/desc.xml" gives "/dev/", and the link "ctl" then becomes "/dev/ctl".
    auto parsed = boost::urls::parse_uri(base);
    if (!parsed || !parsed->has_authority()) return std::string(base) + "/";
    std::string_view path = parsed->encoded_path();
    const auto slash = path.rfind('/');
    return url_origin(base) + (slash == std::string_view::npos ? std::string("/") : std::string(path.substr(0, slash + 1)));
}
}  // namespace

// Returns the first acceptable URL in document order. `word` may stand anywhere in a service
// block, and `url_tag` says which of the block's URLs is wanted. A matching block without a usable
// URL does not end the search.
std::optional<std::string> parse_upnp_services(std::string_view description, std::string_view word,
                                               std::string_view base, std::string_view url_tag) {
    constexpr std::string_view kOpen = "<service>";
    constexpr std::string_view kClose = "</service>";
    std::size_t from = 0;
    while (true) {
        auto start = description.find(kOpen, from);
        if (start == std::string_view::npos) return std::nullopt;
        auto end = description.find(kClose, start + kOpen.size());
        // A block that is never closed is read to the end of the text and is the last one tried.
        bool last = end == std::string_view::npos;
        auto block = description.substr(start, last ? std::string_view::npos : end - start);
        if (block.find(word) != std::string_view::npos) {
            if (auto control = extract_xml_tag(block, url_tag)) {
                std::string url;
                if (control->starts_with("http://") || control->starts_with("https://")) {
                    url = std::move(*control);
                } else if (control->starts_with("/")) {
                    url = url_origin(base) + *control;
                } else {
                    url = url_folder(base) + *control;
                }
                // The URL must stay on the device's own host, so a description cannot aim
                // our requests at another machine or at our own loopback services; another
                // host, or a text that does not read as a URL (which the HTTP client might
                // read otherwise), counts as none.
                auto host = url_host(url);
                // The port is not compared, so a control URL on another port of the same host
                // passes. Testing `host` first matters: two unreadable URLs would both be nullopt
                // and compare equal.
                if (host && host == url_host(base)) return url;
            }
        }
        if (last) return std::nullopt;
        from = end + kClose.size();
    }
}

// Gives the number of volume steps a service description states, or nullopt when it states none
// that can be used.
std::optional<unsigned> volume_maximum(std::string_view scpd) {
    // State variables carry attributes (sendEvents="no"), so the name leads the way in.
    constexpr std::string_view kName = "<name>Volume</name>";
    for (auto at = scpd.find(kName); at != std::string_view::npos; at = scpd.find(kName, at + kName.size())) {
        auto variable = scpd.substr(at);
        // Cut at the end of this variable, or the range of a later one could be taken for the
        // volume's.
        variable = variable.substr(0, variable.find("</stateVariable>"));
        auto range = extract_xml_tag(variable, "allowedValueRange");
        if (!range) continue;
        auto maximum = extract_xml_tag(*range, "maximum");
        auto value = maximum ? ascii_decimal(*maximum) : std::nullopt;
        // Zero is refused because volume_number would turn every volume into 0 with it.
        if (!value || *value == 0 || *value > std::numeric_limits<unsigned>::max()) return std::nullopt;
        return static_cast<unsigned>(*value);
    }
    return std::nullopt;
}

// The comparison is exact, and a missing or unknown state counts as Stopped.
SinkPlaybackState upnp_transport_state(std::optional<std::string_view> s, UpnpFamily family) noexcept {
    if (!s) return SinkPlaybackState::Stopped;
    if (*s == "PLAYING") return SinkPlaybackState::Playing;
    if (*s == "PAUSED_PLAYBACK") return SinkPlaybackState::Paused;
    if (*s == "TRANSITIONING") return SinkPlaybackState::Buffering;
    if (*s == "PAUSED_RECORDING" && family == UpnpFamily::Dlna) return SinkPlaybackState::Paused;
    return SinkPlaybackState::Stopped;
}

// Each field is read on its own: a missing or unreadable value leaves only that field empty.
// `volume_answer` may be nullopt, and the volume is then not set.
SinkStatus read_upnp_status(std::string_view position_answer, std::string_view transport_answer,
                            std::optional<std::string_view> volume_answer, UpnpFamily family,
                            unsigned volume_steps) {
    SinkStatus status;
    auto state = extract_xml_tag(transport_answer, "CurrentTransportState");
    status.state = upnp_transport_state(state ? std::optional<std::string_view>(*state) : std::nullopt, family);
    auto as_view = [](const std::optional<std::string>& s) {
        return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    // The view points into a temporary string, which lives until the end of the statement and so
    // outlasts the parsing.
    status.position_seconds = parse_upnp_time(as_view(extract_xml_tag(position_answer, "RelTime")));
    status.duration_seconds = parse_upnp_time(as_view(extract_xml_tag(position_answer, "TrackDuration")));
    status.current_track_url = extract_xml_tag(position_answer, "TrackURI");
    if (volume_answer) {
        if (auto v = extract_xml_tag(*volume_answer, "CurrentVolume")) {
            // The reverse of volume_number: 15 of 30 steps gives 0.5. A step count of 0 means
            // unknown and falls back to the usual scale, which also avoids dividing by zero.
            if (auto n = parse_decimal(*v)) status.volume = *n / (volume_steps ? volume_steps : kUpnpVolumeSteps);
        }
    }
    return status;
}

std::string set_volume_arguments(double volume, unsigned steps) {
    return fmt::format("<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>{}</DesiredVolume>",
                       volume_number(volume, steps));
}

// The track's values are escaped twice, once inside the DIDL document and once with it, because
// the document travels as text within the SOAP body: "A & B" ends as "A &amp;amp; B". The result
// goes into set_uri_arguments as it is.
std::string didl_lite_metadata(const TrackMetadata& track, std::string_view url, std::string_view content_type) {
    std::string item = fmt::format("<dc:title>{}</dc:title>", xml_escape(track.title.value_or("Mavelin")));
    if (track.artist)
        item += fmt::format("<upnp:artist>{0}</upnp:artist><dc:creator>{0}</dc:creator>", xml_escape(*track.artist));
    if (track.album) item += fmt::format("<upnp:album>{}</upnp:album>", xml_escape(*track.album));
    if (track.cover_url) item += fmt::format("<upnp:albumArtURI>{}</upnp:albumArtURI>", xml_escape(*track.cover_url));
    const auto didl = fmt::format(
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
        "<item id=\"0\" parentID=\"-1\" restricted=\"1\">{}"
        "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
        "<res protocolInfo=\"http-get:*:{}:*\">{}</res></item></DIDL-Lite>",
        item, xml_escape(content_type), xml_escape(url));
    return xml_escape(didl);
}

// Escapes nothing itself: the URI needs one layer beforehand, and metadata from didl_lite_metadata
// already has its own.
std::string set_uri_arguments(std::string_view escaped_uri, std::string_view metadata) {
    return fmt::format(
        "<InstanceID>0</InstanceID><CurrentURI>{}</CurrentURI><CurrentURIMetaData>{}</CurrentURIMetaData>",
        escaped_uri, metadata);
}

// REL_TIME counts from the start of the track, not from the current position: 75 seconds gives the
// target "00:01:15".
std::string seek_arguments(double seconds) {
    return fmt::format("<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>{}</Target>", seek_time_text(seconds));
}

}  // namespace mavelin::sinks
