// The pure rules of UPnP control: the helpers' edge cases as tables, the exact request
// bytes, the status read, the description readers and the loopback-LOCATION rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/asio/ip/address.hpp>

#include "sinks/dlna.hpp"
#include "sinks/sink_status.hpp"
#include "sinks/sonos.hpp"
#include "sinks/upnp_client.hpp"
#include "sinks/ssdp.hpp"
#include "sinks/upnp_text.hpp"

namespace mavelin::sinks {
namespace {

// Escaping and reading are tested together because they must undo each other: what xml_escape
// writes into a request has to come back unchanged from a reader that decodes references once per
// layer.
TEST(UpnpText, XmlEscapeAndTagReading) {
    EXPECT_EQ(xml_escape("http://h/s?a=1&b=<2>"), "http://h/s?a=1&amp;b=&lt;2&gt;");
    // An existing reference is escaped again, so xml_escape is not idempotent. Each layer of XML
    // needs exactly one call, and text that is already escaped must not pass through it a second
    // time.
    EXPECT_EQ(xml_escape("a&amp;b"), "a&amp;amp;b");
    EXPECT_EQ(xml_escape("\"quoted\" 'single'"), "\"quoted\" 'single'");
    // XML 1.0 cannot carry these even as references: a renderer refuses the whole request
    // over one of them in a tag, so each becomes U+FFFD; tab and line feed stay. A carriage
    // return written as it is reaches the renderer as a line feed (a parser reads every line
    // break so), or with a CR LF as one line feed: only its reference keeps it.
    EXPECT_EQ(xml_escape("a\x01" "b\x1f" "\tc\nd\re"), "a\uFFFD" "b\uFFFD" "\tc\nd&#13;e");
    // These two code points encode as well-formed UTF-8, yet XML excludes them, so checking for
    // control characters alone would let them through.
    EXPECT_EQ(xml_escape("\uFFFE\uFFFF"), "\uFFFD\uFFFD");
    // The metadata is a document carried as text inside another, so its values are escaped twice.
    // The carriage return becomes "&#13;" in the DIDL text and then "&amp;#13;" for the envelope,
    // which is why two xml_unescape calls are needed below to get it back.
    const auto didl =
        didl_lite_metadata({"Intro\x0b\r\nTwo", "A\x02", std::nullopt, std::nullopt}, "http://h/s", "audio/flac");
    // The view is given its length and lists the three raw bytes that must not survive anywhere in
    // the result, whichever field they came in by.
    EXPECT_EQ(didl.find_first_of(std::string_view("\x02\x0b\r", 3)), std::string::npos) << didl;
    // Read as the renderer reads it, the envelope's text and then the DIDL document's.
    EXPECT_NE(xml_unescape(xml_unescape(didl)).find("<dc:title>Intro\uFFFD\r\nTwo</dc:title>"), std::string::npos)
        << didl;

    // In want, nullopt means that no readable element was found, while an empty string means an
    // element that is there but has no text. Callers rely on the difference, so the two must not
    // be merged.
    struct Case {
        const char* text;
        const char* tag;
        std::optional<std::string> want;
    };
    // The tag is matched literally and in its exact case, so a prefix, an attribute or the
    // self-closing form counts as absent. The text runs from the first opening tag to the first
    // closing tag after it, which is why the nested row yields "<a>in". Surrounding blanks are
    // trimmed, including the no-break and ideographic spaces.
    const Case cases[] = {
        {"<RelTime> 0:01:02 </RelTime>", "RelTime", "0:01:02"},
        {"<RelTime>1</RelTime><RelTime>2</RelTime>", "RelTime", "1"},
        {"<u:RelTime>1</u:RelTime>", "RelTime", std::nullopt},
        {"<RelTime>1", "RelTime", std::nullopt},
        {"<Track id=\"1\">x</Track>", "Track", std::nullopt},
        {"<TrackURI/>", "TrackURI", std::nullopt},
        {"<TrackURI></TrackURI>", "TrackURI", ""},
        // References decoded once: what was escaped in the answer reads as it was meant.
        {"<a>x&amp;y</a>", "a", "x&y"},
        {"<a>x&amp;amp;y</a>", "a", "x&amp;y"},
        {"<a>&lt;b&gt; &quot;q&quot; &apos;s&apos;</a>", "a", "<b> \"q\" 's'"},
        {"<a>&#38;&#x26;&#xE9;&#8364;&#x1F3B5;</a>", "a", "&&\u00e9\u20ac\U0001F3B5"},
        // What XML does not define stays as written.
        {"<a>&nbsp;&#0;&#xD800;&#x110000;&#xZZ;&amp &;</a>", "a", "&nbsp;&#0;&#xD800;&#x110000;&#xZZ;&amp &;"},
        {"<A>x</A>", "a", std::nullopt},
        {"<a><a>in</a></a>", "a", "<a>in"},
        {"<a>\u3000wide\u00a0</a>", "a", "wide"},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_xml_tag(c.text, c.tag), c.want) << c.text;
}

TEST(UpnpText, TimesVolumesAndSeekTargets) {
    struct TimeCase {
        std::optional<std::string_view> text;
        std::optional<double> want;
    };
    // A time needs exactly three parts, at most one sign and no blanks around it. 1:02:03 is 3600
    // + 120 + 3 = 3723. Minutes are not held below 60, so 0:75:00 gives 4500, and the seconds are
    // read as a floating-point number, so 1e1 is 10.
    const TimeCase times[] = {
        {"1:02:03", 3723},       {"0:00:01.500", 1.5}, {"0:03:25", 205},     {"00:03:25.25", 205.25},
        {"0:75:00", 4500},       {"+1:00:00", 3600},   {"-1:00:00", -3600},     {"0:00:1e1", 10},
        {"NOT_IMPLEMENTED", {}}, {"", {}},             {"1:02", {}},         {"3:25", {}},
        {"1:2:3:4", {}},         {" 1:02:03", {}},     {"1:02:03 ", {}},     {"+-1:00:00", {}},
        {std::nullopt, {}},
    };
    for (const auto& t : times) EXPECT_EQ(parse_upnp_time(t.text), t.want) << (t.text ? *t.text : "(none)");
    // Infinity and NaN pass through as numbers, so a caller cannot assume that a parsed time is
    // finite. NaN is unequal to itself and therefore could not stand in the table above.
    EXPECT_TRUE(std::isinf(*parse_upnp_time("inf:00:00")));
    EXPECT_TRUE(std::isnan(*parse_upnp_time("0:NaN:00")));

    // Fractions are cut off, not rounded: 3725.9 becomes 3725, which is 1 h, 2 min and 5 s.
    // Negative values and NaN give zero, and hours grow past two digits. The last row saturates at
    // the largest unsigned 64-bit number: 5124095576030431 * 3600 + 15 = 18446744073709551615.
    const std::pair<double, const char*> seeks[] = {
        {3725.9, "01:02:05"}, {0, "00:00:00"},       {359999, "99:59:59"},
        {360000, "100:00:00"}, {75.9, "00:01:15"},   {-4, "00:00:00"},
        {std::nan(""), "00:00:00"}, {1e300, "5124095576030431:00:15"},
    };
    for (const auto& [secs, want] : seeks) EXPECT_EQ(seek_time_text(secs), want) << secs;

    // The fraction is scaled to 0..100, rounded and clamped. 0.125 gives 12.5 and then 13, so a
    // half goes up and not to the even neighbour; 0.004 gives 0.4 and then 0. NaN has to end as 0,
    // because converting it to an integer is undefined.
    const std::pair<double, unsigned> volumes[] = {{0.5, 50},  {0.125, 13}, {0.375, 38}, {1.7, 100},
                                                   {-0.3, 0},  {0.35, 35},  {std::nan(""), 0}, {0.004, 0}};
    for (const auto& [v, want] : volumes) EXPECT_EQ(volume_number(v), want) << v;
}

// Whole strings are compared here, so a change of whitespace, quoting or attribute order in the
// builders fails the test even where the XML would mean the same.
TEST(UpnpText, RequestBytesAreExact) {
    // The arguments go into the body as markup, unescaped. Whoever builds them must therefore have
    // escaped the values already.
    EXPECT_EQ(soap_envelope(kAvTransportService, "Pause", kInstanceArguments),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
              "<s:Body><u:Pause xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\"><InstanceID>0</InstanceID>"
              "</u:Pause></s:Body>\n"
              "</s:Envelope>");
    // The double quotes belong to the header value itself.
    EXPECT_EQ(soap_action_header(kRenderingControlService, "SetVolume"),
              "\"urn:schemas-upnp-org:service:RenderingControl:1#SetVolume\"");
    EXPECT_EQ(set_volume_arguments(0.5),
              "<InstanceID>0</InstanceID><Channel>Master</Channel><DesiredVolume>50</DesiredVolume>");
    // The target goes through the same clamping as seek_time_text, so a negative position asks for
    // the start of the track.
    EXPECT_EQ(seek_arguments(-4), "<InstanceID>0</InstanceID><Unit>REL_TIME</Unit><Target>00:00:00</Target>");
    // Empty metadata still writes its element, so the action keeps its full list of arguments.
    EXPECT_EQ(set_uri_arguments("u", ""),
              "<InstanceID>0</InstanceID><CurrentURI>u</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>");
    EXPECT_TRUE(kSonosTrackMetadata.starts_with("&lt;DIDL-Lite xmlns:dc=&quot;"));
    EXPECT_TRUE(kSonosTrackMetadata.ends_with("&lt;/upnp:class&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;"));
    EXPECT_NE(kSonosTrackMetadata.find("&lt;dc:title&gt;Mavelin&lt;/dc:title&gt;"), std::string_view::npos);
    EXPECT_EQ(kSonosTrackMetadata.find('&', 0), 0u);
    // The constant is already escaped once, ready to be put into an argument. A second escaping
    // would turn "&lt;" into "&amp;lt;", so finding no "&amp;" shows that it has had one pass
    // only.
    EXPECT_EQ(std::string(kSonosTrackMetadata).find("&amp;"), std::string::npos);

    // Header lines end in CR LF and an empty line closes the request; without that last pair the
    // message would be incomplete.
    EXPECT_EQ(m_search_text(kSonosSearchTarget),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
              "ST: urn:schemas-upnp-org:device:ZonePlayer:1\r\n\r\n");
}

TEST(UpnpText, ServiceBlocksGiveControlUrls) {
    const std::string base = "http://10.0.0.5:49152";
    // Builds the smallest service block the reader accepts. Rows that need a missing or additional
    // element write their XML out by hand.
    auto block = [](std::string type, std::string control) {
        return "<service><serviceType>" + type + "</serviceType><controlURL>" + control + "</controlURL></service>";
    };
    const std::string avt = "urn:schemas-upnp-org:service:AVTransport:1";
    const std::string rc = "urn:schemas-upnp-org:service:RenderingControl:1";
    struct Case {
        std::string description;
        const char* word;
        std::optional<std::string> want;
    };
    // The first block that contains the word and has a usable control URL wins. The word may stand
    // anywhere in the block, so the row with /AVTransport.xml in its SCPDURL yields /cm. A
    // relative path is joined with a single slash whether or not it starts with one, an empty one
    // gives the root, and a block left open at the end is still read. An opening tag with an
    // attribute is not recognised.
    const Case cases[] = {
        {block(avt, "/upnp/control/avt"), "AVTransport", base + "/upnp/control/avt"},
        {block(avt, "upnp/control/avt"), "AVTransport", base + "/upnp/control/avt"},
        {block(avt, "http://10.0.0.5:1234/ctl"), "AVTransport", "http://10.0.0.5:1234/ctl"},
        {block(avt, "HTTP://10.0.0.5/ctl"), "AVTransport", base + "/HTTP://10.0.0.5/ctl"},
        {block(avt, ""), "AVTransport", base + "/"},
        {block(rc, "/rc") + block(avt, "/avt"), "AVTransport", base + "/avt"},
        {"<service><SCPDURL>/AVTransport.xml</SCPDURL><controlURL>/cm</controlURL></service>" + block(avt, "/avt"),
         "AVTransport", base + "/cm"},
        {"<service><serviceType>" + avt + "</serviceType></service>" + block(avt, "/second"), "AVTransport",
         base + "/second"},
        {block("urn:schemas-upnp-org:service:ConnectionManager:1", "/cm"), "AVTransport", std::nullopt},
        {"<service type=\"x\">" + avt + "<controlURL>/avt</controlURL></service>", "AVTransport", std::nullopt},
        {"<service><serviceType>" + avt + "</serviceType><controlURL>/open</controlURL>", "AVTransport",
         base + "/open"},
        {"<service>x</service><service><controlURL>/z</controlURL>", "AVTransport", std::nullopt},
        // An absolute control URL on another host is passed over like a block without one.
        {block(avt, "http://127.0.0.1:4533/api/v1/x") + block(avt, "/avt"), "AVTransport", base + "/avt"},
        {block(avt, "http://attacker.example/x"), "AVTransport", std::nullopt},
        // So is one that does not read as a URL once joined to the base.
        {block(avt, "/|") + block(avt, "/avt"), "AVTransport", base + "/avt"},
        {block(avt, "ctl\\@127.0.0.1:4533/"), "AVTransport", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_upnp_services(c.description, c.word, base), c.want) << c.description;
}

TEST(UpnpText, StatusReadAndStateTables) {
    struct StateCase {
        std::optional<std::string_view> text;
        SinkPlaybackState sonos, dlna;
    };
    using S = SinkPlaybackState;
    // The families differ only for PAUSED_RECORDING. Matching is case-sensitive, and an unknown or
    // missing state reads as stopped in both.
    const StateCase states[] = {
        {"PLAYING", S::Playing, S::Playing},           {"PAUSED_PLAYBACK", S::Paused, S::Paused},
        {"TRANSITIONING", S::Buffering, S::Buffering}, {"PAUSED_RECORDING", S::Stopped, S::Paused},
        {"STOPPED", S::Stopped, S::Stopped},           {"NO_MEDIA_PRESENT", S::Stopped, S::Stopped},
        {"playing", S::Stopped, S::Stopped},           {std::nullopt, S::Stopped, S::Stopped},
    };
    for (const auto& s : states) {
        EXPECT_EQ(upnp_transport_state(s.text, UpnpFamily::Sonos), s.sonos);
        EXPECT_EQ(upnp_transport_state(s.text, UpnpFamily::Dlna), s.dlna);
    }

    const std::string position =
        "<RelTime>0:01:02</RelTime><TrackDuration>0:03:25</TrackDuration><TrackURI>http://h/s?a&amp;b</TrackURI>";
    // The three answers are merged into one status: 0:01:02 is 62 seconds, 0:03:25 is 205, and
    // volume 35 becomes 0.35. None of them tells about muting, so muted stays null instead of
    // false.
    auto full = read_upnp_status(position, "<CurrentTransportState>PLAYING</CurrentTransportState>",
                                 "<CurrentVolume>35</CurrentVolume>", UpnpFamily::Dlna);
    EXPECT_EQ(dump(json(full)),
              "{\"state\":\"playing\",\"position_seconds\":62.0,\"duration_seconds\":205.0,"
              "\"current_track_url\":\"http://h/s?a&b\",\"volume\":0.35,\"muted\":null}");

    // A position the device does not implement, and elements it leaves out, become null. A zero
    // would claim a real position or length.
    auto bare = read_upnp_status("<RelTime>NOT_IMPLEMENTED</RelTime>",
                                 "<CurrentTransportState>STOPPED</CurrentTransportState>", std::nullopt,
                                 UpnpFamily::Sonos);
    EXPECT_EQ(dump(json(bare)),
              "{\"state\":\"stopped\",\"position_seconds\":null,\"duration_seconds\":null,"
              "\"current_track_url\":null,\"volume\":null,\"muted\":null}");
    // A volume that is no number leaves the field unset, and the rest of the status is still
    // returned.
    EXPECT_FALSE(read_upnp_status("", "", "<CurrentVolume>abc</CurrentVolume>", UpnpFamily::Sonos).volume);
    // An empty element is kept as an empty URL, distinct from the null of an answer without the
    // element.
    EXPECT_EQ(read_upnp_status("<TrackURI></TrackURI>", "", std::nullopt, UpnpFamily::Sonos).current_track_url, "");

    // JSON has no form for infinity or NaN, so both are written as null. Since parse_upnp_time can
    // return such values, the writer must cope with them. The false in muted has to survive as
    // false, because null means unknown.
    SinkStatus odd;
    odd.state = SinkPlaybackState::Buffering;
    odd.position_seconds = std::numeric_limits<double>::infinity();
    odd.volume = std::nan("");
    odd.muted = false;
    EXPECT_EQ(dump(json(odd)),
              "{\"state\":\"buffering\",\"position_seconds\":null,\"duration_seconds\":null,"
              "\"current_track_url\":null,\"volume\":null,\"muted\":false}");
}

TEST(UpnpText, SsdpHeaderReading) {
    // The header name matches in any case but must begin its line and run right up to the colon. A
    // bare line feed ends a line as well as CR LF does, and blanks around the value are dropped.
    // The first of two equal headers wins, and a header without a value gives an empty string, not
    // nullopt.
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"HTTP/1.1 200 OK\r\nLocation: http://a/d.xml\r\n\r\n", "http://a/d.xml"},
        {"HTTP/1.1 200 OK\r\nlocation:http://a/d.xml", "http://a/d.xml"},
        {"HTTP/1.1 200 OK\nLOCATION:    http://a/D.xml   \nST: x\n", "http://a/D.xml"},
        {"LOCATION : http://a/", std::nullopt},
        {" LOCATION: http://a/", std::nullopt},
        {"ST: urn:schemas-upnp-org:service:AVTransport:1\r\n", std::nullopt},
        {"LOCATION: first\r\nLOCATION: second\r\n", "first"},
        {"LOCATION:\r\n", ""},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_ssdp_response(text, "LOCATION"), want) << text;
}

TEST(UpnpText, LoopbackLocationsOnlyFromLoopbackSenders) {
    // One sender on the local network and one loopback sender per address family; every location
    // below is tried with all three.
    const auto lan = boost::asio::ip::make_address("192.168.1.20");
    const auto lo = boost::asio::ip::make_address("127.0.0.1");
    const auto lo6 = boost::asio::ip::make_address("::1");
    // from_lan is the answer expected for the network sender only. Loopback senders may name any
    // location in the table, so they need no column.
    struct Case {
        const char* location;
        bool from_lan;
    };
    const Case cases[] = {
        {"http://192.168.1.20:1400/xml/device_description.xml", true},
        {"http://127.0.0.1:4533/api/v1/status", false},
        {"http://127.8.9.10/x", false},
        {"http://localhost:4533/x", false},
        {"http://LOCALHOST/x", false},
        {"http://[::1]:4533/x", false},
        {"http://[::ffff:127.0.0.1]/x", false},
        {"http://0.0.0.0:4533/x", false},
        // the resolver reads these as loopback or "this host" too
        {"http://127.1:4533/x", false},
        {"http://2130706433:4533/x", false},
        {"http://0x7f000001/x", false},
        {"http://0177.0.0.1/x", false},
        {"http://0:4533/x", false},
        {"http://localhost.:4533/x", false},
        {"http://%6c%6fcalhost:4533/x", false},
        {"http://%31%32%37.0.0.1:4533/x", false},
        {"http://10.1/x", true},
        {"http://printer.local/x", true},
        {"not a url", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(location_acceptable(c.location, lan), c.from_lan) << c.location;
        EXPECT_TRUE(location_acceptable(c.location, lo)) << c.location;
        EXPECT_TRUE(location_acceptable(c.location, lo6)) << c.location;
    }
}

// Descriptions come in the encoding the device's firmware chose, named in the
// Content-Type, only in the XML declaration, or wrongly (a UTF-8 text under a copied
// ISO-8859-1 declaration): the room's name must read in each case.
TEST(UpnpText, DescriptionEncodings) {
    // In windows-1252 \xFC is ü and \x96 is an en dash, while in strict ISO-8859-1 \x96 is a
    // control character. Expecting the dash under an ISO-8859-1 declaration thus requires reading
    // that label as windows-1252. The literal is split because the "c" of "che" would otherwise
    // extend the hex escape.
    const std::string latin1 = "<friendlyName>K\xFC" "che \x96 TV</friendlyName>";
    const std::string utf8 = "<friendlyName>Küche – TV</friendlyName>";
    const std::string declared = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";
    // A charset in the Content-Type outranks the declaration, as the last row shows. With no
    // charset there, the declaration counts unless the bytes are valid UTF-8, which rescues the
    // row with the wrong label. With neither, the text is read as UTF-8 and each bad byte becomes
    // U+FFFD.
    struct Case {
        const char* content_type;
        std::string body;
        std::string name;
    } cases[] = {
        {"text/xml; charset=\"utf-8\"", utf8, "Küche – TV"},
        {"text/xml; charset=windows-1252", latin1, "Küche – TV"},
        {"text/xml", declared + latin1, "Küche – TV"},
        {"text/xml", "<?xml version='1.0' encoding = 'windows-1252' ?>" + latin1, "Küche – TV"},
        {"text/xml", declared + utf8, "Küche – TV"},
        {"text/xml", latin1, "K\uFFFDche \uFFFD TV"},
        {"text/xml; charset=utf-8", declared + latin1, "K\uFFFDche \uFFFD TV"},
    };
    for (const auto& c : cases) {
        net::Response r;
        r.status = 200;
        r.headers.push_back({"Content-Type", c.content_type});
        r.body = c.body;
        // Decoding comes before the tag search, in the order a fetched description needs.
        EXPECT_EQ(extract_xml_tag(answer_text(r), "friendlyName"), c.name) << c.content_type << " " << c.body;
    }
}

TEST(UpnpText, DescriptionsGiveDevicesWithFallbacks) {
    // The room name is padded with blanks and the friendly name differs from it, so the result
    // shows both the trimming and that the room is preferred as the name. The id is the UDN
    // without its "uuid:" prefix.
    const std::string sonos_desc =
        "<root><device><UDN>uuid:RINCON_000E58A0B1C201400</UDN><roomName> Küche </roomName>"
        "<friendlyName>192.168.1.20 - Sonos One</friendlyName><modelName>Sonos One</modelName></device></root>";
    auto s = sonos_device_from_description("http://192.168.1.20:1400/xml/device_description.xml", sonos_desc);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(dump(json(s.value())),
              "{\"id\":\"RINCON_000E58A0B1C201400\",\"name\":\"Küche\",\"room\":\"Küche\",\"model\":\"Sonos One\","
              "\"ip\":\"192.168.1.20\",\"base_url\":\"http://192.168.1.20:1400\"}");

    // An error page as description, and a LOCATION naming the scheme's default port.
    auto page = sonos_device_from_description("http://10.1.1.1:80/x", "<html><body>404 Not Found</body></html>");
    ASSERT_TRUE(page);
    EXPECT_EQ(page.value().id, "sonos-10.1.1.1");
    EXPECT_EQ(page.value().name, "Sonos (10.1.1.1)");
    EXPECT_EQ(page.value().room, page.value().name);
    EXPECT_EQ(page.value().model, "Sonos");
    EXPECT_EQ(page.value().base_url, "http://10.1.1.1:1400");
    // The prefix is matched in lower case only, so "UUID:abc" gives no id and the host-based one
    // is used. With no room name, the friendly name is taken next.
    auto friendly = sonos_device_from_description("http://h/x", "<UDN>UUID:abc</UDN><friendlyName>F</friendlyName>");
    EXPECT_EQ(friendly.value().id, "sonos-h");
    EXPECT_EQ(friendly.value().name, "F");
    // A location without a host is an error, since the fallback id, the fallback name and the base
    // URL are all made from the host.
    EXPECT_EQ(sonos_device_from_description("urn:x", "").error(), "location without host");
    EXPECT_FALSE(sonos_device_from_description("::", ""));

    const std::string dlna_desc =
        "<root><device><UDN>uuid:1234</UDN><serviceList>"
        "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
        "<controlURL>/upnp/control/avt</controlURL></service></serviceList></device></root>";
    // Without a port in the location the scheme's 80 is filled in, both in the port field and in
    // the control URL. The rendering control service is optional and its URL stays null when it is
    // absent.
    auto d = dlna_device_from_description("http://10.0.0.5/desc.xml", dlna_desc);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(dump(json(d.value())),
              "{\"id\":\"1234\",\"name\":\"DLNA (10.0.0.5)\",\"model\":\"DLNA\",\"manufacturer\":\"unknown\","
              "\"ip\":\"10.0.0.5\",\"port\":80,\"av_transport_url\":\"http://10.0.0.5:80/upnp/control/avt\","
              "\"rendering_control_url\":null}");
    std::string upper = dlna_desc;
    // Replaces just the five characters of the prefix, so the only difference from the description
    // above is its case.
    upper.replace(upper.find("uuid:"), 5, "UUID:");
    auto upper_device = dlna_device_from_description("http://10.0.0.5:8080/d", upper);
    EXPECT_EQ(upper_device.value().id, "dlna-10.0.0.5");
    EXPECT_EQ(upper_device.value().port, 8080);
    // Unlike rendering control, AVTransport is required: a description that has only other
    // services is refused. The message is compared word for word.
    EXPECT_EQ(dlna_device_from_description("http://h/d",
                                           "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1"
                                           "</serviceType><controlURL>/cm</controlURL></service>")
                  .error(),
              "Kein AVTransport-Service im Device-Descriptor");
    EXPECT_EQ(dlna_device_from_description("file:/x", dlna_desc).error(), "no host");

    // A name written as an empty element (or only blanks) is no name: the picker would list
    // an empty entry. The next source of a name holds instead.
    const std::string blank_names = "<friendlyName> </friendlyName><modelName></modelName><manufacturer>&#32;</manufacturer>";
    auto blank = dlna_device_from_description("http://10.0.0.5/desc.xml", blank_names + dlna_desc);
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_EQ(blank.value().name, "DLNA (10.0.0.5)");
    EXPECT_EQ(blank.value().model, "DLNA");
    EXPECT_EQ(blank.value().manufacturer, "unknown");
    auto blank_room = sonos_device_from_description(
        "http://192.168.1.20:1400/x", "<roomName></roomName><friendlyName>Bad</friendlyName><modelName> </modelName>");
    // The empty room falls back to the friendly name. In the next case that is missing too, a
    // self-closing element counting as absent, and the name is built from the host.
    EXPECT_EQ(blank_room.value().room, "Bad");
    EXPECT_EQ(blank_room.value().model, "Sonos");
    auto no_name = sonos_device_from_description("http://192.168.1.20:1400/x", "<roomName>\t</roomName><friendlyName/>");
    EXPECT_EQ(no_name.value().name, "Sonos (192.168.1.20)");
}

// A control URL that is not absolute is read as a browser reads a link: against the
// description's URLBase when it has one on the device's own host, else against the URL the
// description came from, so a renderer whose description sits in a folder, or whose control
// port differs from its description's, is reached where it listens.
TEST(UpnpText, ControlUrlsResolveAgainstTheDescriptionsBase) {
    // Wraps a single service in a full description. The URLBase element is passed in complete, so
    // an empty string leaves it out altogether.
    auto description = [](std::string url_base, std::string control) {
        return "<root>" + url_base + "<device><UDN>uuid:r1</UDN><serviceList><service><serviceType>"
               "urn:schemas-upnp-org:service:AVTransport:1</serviceType><controlURL>" + control +
               "</controlURL></service></serviceList></device></root>";
    };
    struct Case {
        const char* location;
        std::string url_base;
        const char* control;
        const char* want;
    };
    // A relative path replaces everything after the last slash of the base: /dmr/desc.xml with
    // control/avt gives /dmr/control/avt. A leading slash starts from the root, and the base's own
    // query is dropped. A URLBase without a path acts as the root, so avt becomes /avt. The
    // scheme's port is written out when the location has none, and an IPv6 host keeps its
    // brackets.
    const Case cases[] = {
        {"http://10.0.0.5:8080/dmr/desc.xml", "", "control/avt", "http://10.0.0.5:8080/dmr/control/avt"},
        {"http://10.0.0.5:8080/dmr/desc.xml", "", "/upnp/avt", "http://10.0.0.5:8080/upnp/avt"},
        {"http://10.0.0.5:2869/upnphost/udhisapi.dll?content=uuid:r1", "", "udhisapi.dll?control=uuid:r1+avt",
         "http://10.0.0.5:2869/upnphost/udhisapi.dll?control=uuid:r1+avt"},
        {"http://10.0.0.5/desc.xml", "", "ctl", "http://10.0.0.5:80/ctl"},
        {"http://10.0.0.5:8080/d/desc.xml", "<URLBase>http://10.0.0.5:49153/</URLBase>", "/avt",
         "http://10.0.0.5:49153/avt"},
        {"http://10.0.0.5:8080/d/desc.xml", "<URLBase>http://10.0.0.5:49153/base/</URLBase>", "avt",
         "http://10.0.0.5:49153/base/avt"},
        {"http://10.0.0.5:8080/d/desc.xml", "<URLBase> http://10.0.0.5:49153 </URLBase>", "avt",
         "http://10.0.0.5:49153/avt"},
        // A URLBase on another machine (or one that is no URL) is not followed.
        {"http://10.0.0.5:8080/d/desc.xml", "<URLBase>http://10.0.0.9:49153/</URLBase>", "avt",
         "http://10.0.0.5:8080/d/avt"},
        {"http://10.0.0.5:8080/d/desc.xml", "<URLBase>upnp/</URLBase>", "/avt", "http://10.0.0.5:8080/avt"},
        {"http://[fe80::1]:49152/dev/desc.xml", "", "avt", "http://[fe80::1]:49152/dev/avt"},
    };
    for (const auto& c : cases) {
        auto d = dlna_device_from_description(c.location, description(c.url_base, c.control));
        // Stops at the first failure, because the next line reads the value, which only a
        // successful result has.
        ASSERT_TRUE(d) << c.location << ": " << d.error();
        EXPECT_EQ(d.value().av_transport_url, c.want) << c.location << " " << c.url_base << " " << c.control;
    }
}

}  // namespace
}  // namespace mavelin::sinks
