#pragma once
// The text side of UPnP AV control, shared by Sonos players and DLNA renderers: the SOAP
// request body, the nine argument texts, and the plain text rules that read device XML.
// Device XML is read with these rules on purpose: they expand only the references XML
// itself defines (never one a DTD declares), read no DTD and find only what the rules
// name, so a hostile description cannot make us do more.
// Everything here is a pure function; none throws except on memory exhaustion.
#include <optional>
#include <string>
#include <string_view>

#include "sinks/sink_status.hpp"

namespace mavelin::sinks {

inline constexpr std::string_view kAvTransportService = "urn:schemas-upnp-org:service:AVTransport:1";
inline constexpr std::string_view kRenderingControlService = "urn:schemas-upnp-org:service:RenderingControl:1";

// "&" → "&amp;", then "<" → "&lt;", then ">" → "&gt;", a carriage return "&#13;"; quotes
// stay. What XML cannot carry at all goes first, as xml_text (core/utf8.hpp) writes it.
std::string xml_escape(std::string_view text);

// The five predefined entities and the character references ("&#38;", "&#x26;") as the
// characters they stand for, once; anything else that starts with "&" stays as it is.
std::string xml_unescape(std::string_view text);

// The text between the first "<tag>" and the first "</tag>" after it, trimmed of Unicode
// white space, references decoded; exact and case-sensitive (attributes, prefixes and
// empty-element tags are not found). Serves descriptions and SOAP answers alike.
std::optional<std::string> extract_xml_tag(std::string_view text, std::string_view tag);

// As extract_xml_tag, but a value that is empty once trimmed counts as none: a device that
// writes its name as an empty element has not named itself, and the fallback name holds.
std::optional<std::string> extract_filled_xml_tag(std::string_view text, std::string_view tag);

// "H:MM:SS[.fff]" → seconds; any other shape (two parts, a word, a blank) → none.
std::optional<double> parse_upnp_time(std::optional<std::string_view> text);

// A decimal floating-point number with the whole text used: an optional sign, fraction,
// exponent, and inf/infinity/nan in any letter case; no blanks around it.
std::optional<double> parse_decimal(std::string_view text) noexcept;

// The Seek target: whole seconds (negative and NaN as 0, saturating) as HH:MM:SS, each
// part at least two digits ("01:02:05" for 3725.9, "100:00:00" for 360000).
std::string seek_time_text(double seconds);

// The Volume steps of RenderingControl when a renderer names none of its own.
inline constexpr unsigned kUpnpVolumeSteps = 100;

// A 0.0..1.0 volume as 0..`steps` (clamped, NaN as 0, halves away from zero).
unsigned volume_number(double volume, unsigned steps = kUpnpVolumeSteps) noexcept;

// The action element wrapped into the SOAP 1.1 envelope, byte for byte as devices get it.
std::string soap_envelope(std::string_view service_type, std::string_view action, std::string_view arguments);
// The quoted SOAPAction header value: "\"<service type>#<action>\"".
std::string soap_action_header(std::string_view service_type, std::string_view action);

// The absolute control URL (or the URL element `url_tag` names) of the first "<service>"
// block that mentions `word` and has one: an http:// or https:// URL unchanged, "/x" after
// the scheme and authority of `base`, anything else after `base` up to the last "/" of its
// path (its authority and "/" when it has no path); one that then is on another host than
// `base` or does not read as a URL counts as none. None when no block matches. `base` is
// the URL relative ones start from, as description_base (sinks/dlna.hpp) finds it.
std::optional<std::string> parse_upnp_services(std::string_view description, std::string_view word,
                                               std::string_view base, std::string_view url_tag = "controlURL");

// The highest Volume a RenderingControl service description allows (the maximum of the
// allowedValueRange of its state variable "Volume"); none when it names none, or none
// above 0. Renderers differ: 100 is common, but 30, 60 or 255 steps are met as well.
std::optional<unsigned> volume_maximum(std::string_view service_description);

// Which device family reads a transport state: the two differ only on PAUSED_RECORDING.
enum class UpnpFamily { Sonos, Dlna };

SinkPlaybackState upnp_transport_state(std::optional<std::string_view> current_state, UpnpFamily family) noexcept;

// The status record from the answers of GetPositionInfo and GetTransportInfo and, when it
// succeeded, GetVolume (read as a share of `volume_steps`).
SinkStatus read_upnp_status(std::string_view position_answer, std::string_view transport_answer,
                            std::optional<std::string_view> volume_answer, UpnpFamily family,
                            unsigned volume_steps = kUpnpVolumeSteps);

// What a renderer shows of the track it plays; absent parts are left out of the metadata.
struct TrackMetadata {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> cover_url;  // fetched by the renderer: a LAN address
};

// The DIDL-Lite item for CurrentURIMetaData, ready to stand in the SOAP body: each value
// escaped for DIDL-Lite, the document escaped once more for its place in the envelope.
// The res element carries `url` with "http-get:*:<content type>:*"; the title falls back
// to "Mavelin".
std::string didl_lite_metadata(const TrackMetadata& track, std::string_view url, std::string_view content_type);

// The argument texts of the action catalogue.
std::string set_volume_arguments(double volume, unsigned steps = kUpnpVolumeSteps);
std::string set_uri_arguments(std::string_view escaped_uri, std::string_view metadata);
std::string seek_arguments(double seconds);
inline constexpr std::string_view kInstanceArguments = "<InstanceID>0</InstanceID>";
inline constexpr std::string_view kPlayArguments = "<InstanceID>0</InstanceID><Speed>1</Speed>";
inline constexpr std::string_view kGetVolumeArguments = "<InstanceID>0</InstanceID><Channel>Master</Channel>";

}  // namespace mavelin::sinks
