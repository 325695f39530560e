// The sink commands against a recording UPnP device on loopback: the registry rules, the
// exact requests and the error texts callers see.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include "sinks/dlna.hpp"
#include "sinks/sonos.hpp"
#include "sinks/upnp_client.hpp"
#include "sinks/upnp_discovery.hpp"
#include "sinks/upnp_text.hpp"
#include "support/test_app.hpp"
#include "upnp_recorder.hpp"

namespace mavelin::sinks {
namespace {

// A call whose arguments are given as a JSON value.
test::Answer invoke(App& app, std::string name, json args) {
    return test::invoke(app, std::move(name), std::optional<json>(std::move(args)));
}

// A SOAP fault as renderers answer it, with status 500.
std::string upnp_fault(std::string_view code, std::string_view description = "Transition not available") {
    return fmt::format("<s:Envelope><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                       "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>{}</errorCode>"
                       "<errorDescription>{}</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>",
                       code, description);
}

class SinkCommands : public ::testing::Test {
protected:
    void SetUp() override {
        app.state().manage(sonos);
        app.state().manage(dlna);
    }
    SonosDevice player() const {
        return {"RINCON_1", "Küche", "Küche", "Sonos One", "127.0.0.1", device.base()};
    }
    DlnaDevice renderer(bool volume = true) const {
        DlnaDevice d{"r1", "Renderer", "m", "x", "127.0.0.1", device.port(), device.base() + "/avt", std::nullopt};
        if (volume) d.rendering_control_url = device.base() + "/rc";
        return d;
    }

    test::TestApp app;
    std::shared_ptr<SonosRegistry> sonos = std::make_shared<SonosRegistry>();
    std::shared_ptr<DlnaRegistry> dlna = std::make_shared<DlnaRegistry>();
    test::UpnpRecorder device;
};

TEST_F(SinkCommands, RegistryRulesDecideBeforeAnyTraffic) {
    EXPECT_EQ(invoke(app, "sonos_pause", json{{"deviceId", "RINCON_1"}}).error(),
              "Sonos device 'RINCON_1' nicht im Cache — Discovery laufen lassen");
    EXPECT_EQ(invoke(app, "dlna_stop", json{{"deviceId", "r1"}}).error(), "DLNA device 'r1' nicht im Cache");

    ASSERT_TRUE(sonos->replace({player()}));
    ASSERT_TRUE(dlna->replace({renderer()}));
    // Exact match only, and every kind looks in its own registry.
    EXPECT_EQ(invoke(app, "sonos_pause", json{{"deviceId", "rincon_1"}}).error(),
              "Sonos device 'rincon_1' nicht im Cache — Discovery laufen lassen");
    EXPECT_EQ(invoke(app, "sonos_play", json{{"deviceId", "r1"}, {"url", "u"}}).error(),
              "Sonos device 'r1' nicht im Cache — Discovery laufen lassen");
    // A later discovery that no longer finds the player forgets it.
    ASSERT_TRUE(sonos->replace({}));
    EXPECT_EQ(invoke(app, "sonos_stop", json{{"deviceId", "RINCON_1"}}).error(),
              "Sonos device 'RINCON_1' nicht im Cache — Discovery laufen lassen");
    EXPECT_TRUE(device.requests().empty());

    // A poisoned registry answers "lock" for its kind only.
    EXPECT_THROW((void)sonos->write([](auto&) { throw std::runtime_error("crash"); }), std::runtime_error);
    EXPECT_EQ(invoke(app, "sonos_status", json{{"deviceId", "RINCON_1"}}).error(), "lock");
    EXPECT_EQ(invoke(app, "discover_sonos", json{{"timeoutSecs", 2.5}}).error(),
              "invalid args `timeoutSecs` for command `discover_sonos`: invalid type: floating point `2.5`, expected u64");
    EXPECT_TRUE(invoke(app, "dlna_pause", json{{"deviceId", "r1"}}).ok);
}

TEST_F(SinkCommands, ArgumentsAreRefusedBeforeTheLookup) {
    const std::pair<json, std::string> cases[] = {
        {json{{"timeoutSecs", -1}}, "invalid args `timeoutSecs` for command `discover_dlna`: invalid value: integer `-1`, expected u64"},
        {json{{"timeoutSecs", "3"}}, "invalid args `timeoutSecs` for command `discover_dlna`: invalid type: string \"3\", expected u64"},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(invoke(app, "discover_dlna", args).error(), want);
    EXPECT_EQ(invoke(app, "dlna_seek", json{{"deviceId", "x"}, {"positionSeconds", nullptr}}).error(),
              "invalid args `positionSeconds` for command `dlna_seek`: invalid type: null, expected f64");
    EXPECT_EQ(invoke(app, "sonos_set_volume", json{{"deviceId", "x"}}).error(),
              "invalid args `volume` for command `sonos_set_volume`: command sonos_set_volume missing required key volume");
}

TEST_F(SinkCommands, SonosRequestsAreExact) {
    ASSERT_TRUE(sonos->replace({player()}));
    const json id = {{"deviceId", "RINCON_1"}};
    auto with = [&](json extra) {
        json j = id;
        j.update(extra);
        return j;
    };
    ASSERT_TRUE(invoke(app, "sonos_play", with({{"url", "http://10.0.0.2:4533/stream?token=t&ext=.flac"}})).ok);
    ASSERT_TRUE(invoke(app, "sonos_set_volume", with({{"volume", 0.35}})).ok);
    ASSERT_TRUE(invoke(app, "sonos_seek", with({{"positionSeconds", 3725.9}})).ok);
    ASSERT_TRUE(invoke(app, "sonos_join_group", with({{"coordinatorId", "RINCON_<2>&"}})).ok);
    ASSERT_TRUE(invoke(app, "sonos_leave_group", id).ok);

    auto r = device.requests();
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(device.actions(), (std::vector<std::string>{"SetAVTransportURI", "Play", "SetVolume", "Seek",
                                                          "SetAVTransportURI", "BecomeCoordinatorOfStandaloneGroup"}));
    EXPECT_EQ(r[0].target, "/MediaRenderer/AVTransport/Control");
    EXPECT_EQ(r[2].target, "/MediaRenderer/RenderingControl/Control");
    EXPECT_EQ(r[0].content_type, "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(r[0].soap_action_header, "\"urn:schemas-upnp-org:service:AVTransport:1#SetAVTransportURI\"");
    EXPECT_EQ(r[0].body, soap_envelope(kAvTransportService, "SetAVTransportURI",
                                       "<InstanceID>0</InstanceID><CurrentURI>http://10.0.0.2:4533/stream?token=t&amp;"
                                       "ext=.flac</CurrentURI><CurrentURIMetaData>" +
                                           std::string(kSonosTrackMetadata) + "</CurrentURIMetaData>"));
    EXPECT_EQ(r[1].body, soap_envelope(kAvTransportService, "Play", "<InstanceID>0</InstanceID><Speed>1</Speed>"));
    EXPECT_NE(r[2].body.find("<DesiredVolume>35</DesiredVolume>"), std::string::npos);
    EXPECT_NE(r[3].body.find("<Target>01:02:05</Target>"), std::string::npos);
    EXPECT_NE(r[4].body.find("<CurrentURI>x-rincon:RINCON_&lt;2&gt;&amp;</CurrentURI><CurrentURIMetaData></CurrentURIMetaData>"),
              std::string::npos);
}

TEST_F(SinkCommands, FailuresCarryTheActionAndTheAnswer) {
    ASSERT_TRUE(sonos->replace({player()}));
    const std::string fault = "<s:Fault><faultstring>UPnPError</faultstring><errorCode>701</errorCode></s:Fault>";
    device.answer("SetAVTransportURI", 500, fault);
    EXPECT_EQ(invoke(app, "sonos_play", json{{"deviceId", "RINCON_1"}, {"url", "u"}}).error(),
              "SetAVTransportURI -> HTTP 500 Internal Server Error: UPnP-Fehler 701");
    EXPECT_EQ(device.actions(), std::vector<std::string>{"SetAVTransportURI"});  // no Play after a failure

    device.answer("Stop", 460, "odd");
    EXPECT_EQ(invoke(app, "sonos_stop", json{{"deviceId", "RINCON_1"}}).error(), "Stop -> HTTP 460 <unknown status code>: odd");
    device.answer("Pause", 204, "");
    EXPECT_TRUE(invoke(app, "sonos_pause", json{{"deviceId", "RINCON_1"}}).ok);

    // A device that sends us elsewhere is not followed: its 3xx is its answer.
    device.redirect("/MediaRenderer/AVTransport/Control", device.base() + "/elsewhere");
    auto moved = invoke(app, "sonos_resume", json{{"deviceId", "RINCON_1"}}).error();
    EXPECT_TRUE(moved.starts_with("Play -> HTTP 302 Found: ")) << moved;

    // A player that is gone: the action and the player; the client's text goes to the log.
    SonosDevice gone = player();
    gone.base_url = "http://127.0.0.1:1";
    ASSERT_TRUE(sonos->replace({gone}));
    EXPECT_EQ(invoke(app, "sonos_stop", json{{"deviceId", "RINCON_1"}}).error(), "Stop: 127.0.0.1:1 ist nicht erreichbar");
}

// A refusal is the number and description of the UPnPError inside the fault, as a user
// can read it, not the envelope around them; an answer that is no fault stays whole.
TEST_F(SinkCommands, ARefusalIsWordedByItsUpnpError) {
    ASSERT_TRUE(dlna->replace({renderer()}));
    const std::pair<std::string, std::string> cases[] = {
        {upnp_fault("714", "Illegal MIME-type"), "UPnP-Fehler 714 (Illegal MIME-type)"},
        {"<?xml version=\"1.0\"?>\n" + upnp_fault("716", " Resource not found "), "UPnP-Fehler 716 (Resource not found)"},
        {upnp_fault("701", ""), "UPnP-Fehler 701"},
        {upnp_fault("x1", "odd"), upnp_fault("x1", "odd")},
        {"<html>busy</html>", "<html>busy</html>"},
    };
    for (const auto& [answer, worded] : cases) {
        device.answer("Seek", 500, answer);
        const auto failure = invoke(app, "dlna_seek", json{{"deviceId", "r1"}, {"positionSeconds", 3}}).error();
        EXPECT_EQ(failure, "Seek -> HTTP 500 Internal Server Error: " + worded) << answer;
    }
    EXPECT_EQ(upnp_error_code("Seek -> HTTP 500 Internal Server Error: UPnP-Fehler 714 (Illegal MIME-type)"), "714");
    EXPECT_EQ(upnp_error_code("Seek -> HTTP 500 Internal Server Error: <errorCode>714</errorCode>"), std::nullopt);
    EXPECT_EQ(upnp_error_code("Seek: 127.0.0.1:1 ist nicht erreichbar"), std::nullopt);
}

TEST_F(SinkCommands, AnswersBeyondTheCapFailLikeABrokenTransfer) {
    ASSERT_TRUE(dlna->replace({renderer()}));
    device.answer("Stop", 200, std::string(kMaxDeviceAnswer + 1, 'x'));
    EXPECT_EQ(invoke(app, "dlna_stop", json{{"deviceId", "r1"}}).error(),
              "Stop: Verbindung zu 127.0.0.1:" + std::to_string(device.port()) + " abgebrochen");
    device.answer("Stop", 200, std::string(kMaxDeviceAnswer, 'x'));
    EXPECT_TRUE(invoke(app, "dlna_stop", json{{"deviceId", "r1"}}).ok);
}

TEST_F(SinkCommands, DlnaStatusAndVolumeControl) {
    ASSERT_TRUE(dlna->replace({renderer(false)}));
    const json id = {{"deviceId", "r1"}};
    EXPECT_EQ(invoke(app, "dlna_set_volume", json{{"deviceId", "r1"}, {"volume", 0.5}}).error(),
              "Gerät bietet kein RenderingControl (Lautstärke)");
    EXPECT_TRUE(device.requests().empty());

    device.answer("GetPositionInfo", 200,
                  "<RelTime>0:00:10</RelTime><TrackDuration>0:03:00</TrackDuration><TrackURI>http://x/s</TrackURI>");
    device.answer("GetTransportInfo", 200, "<CurrentTransportState>PAUSED_RECORDING</CurrentTransportState>");
    auto status = invoke(app, "dlna_status", id);
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_EQ(status.text,
              "{\"state\":\"paused\",\"position_seconds\":10.0,\"duration_seconds\":180.0,"
              "\"current_track_url\":\"http://x/s\",\"volume\":null,\"muted\":null}");
    EXPECT_EQ(device.actions(), (std::vector<std::string>{"GetPositionInfo", "GetTransportInfo"}));

    ASSERT_TRUE(dlna->replace({renderer(true)}));
    device.answer("GetVolume", 200, "<CurrentVolume>35</CurrentVolume>");
    EXPECT_EQ(invoke(app, "dlna_status", id).value()["volume"], 0.35);
    device.answer("GetVolume", 500, "no");
    EXPECT_TRUE(invoke(app, "dlna_status", id).value()["volume"].is_null());
    device.answer("GetTransportInfo", 500, "gone");
    EXPECT_EQ(invoke(app, "dlna_status", id).error(), "GetTransportInfo -> HTTP 500 Internal Server Error: gone");

    ASSERT_TRUE(invoke(app, "dlna_play", json{{"deviceId", "r1"}, {"url", "http://h/s?a=1&b=2"}}).ok);
    auto r = device.requests();
    EXPECT_NE(r[r.size() - 2].body.find("<CurrentURI>http://h/s?a=1&amp;b=2</CurrentURI><CurrentURIMetaData>&lt;DIDL-Lite "),
              std::string::npos);
    EXPECT_EQ(r.back().action, "Play");
}

// Renderers count their volume in steps of their own (a receiver of 0..30, a TV of
// 0..60): the range its RenderingControl description allows is read at discovery, and
// volumes are sent and read as shares of it. Without a readable range, 0..100.
TEST_F(SinkCommands, DlnaVolumeFollowsTheRenderersOwnRange) {
    const auto service = [](const char* variables) {
        return std::string("<scpd><serviceStateTable>"
                           "<stateVariable sendEvents=\"no\"><name>Mute</name><dataType>boolean</dataType></stateVariable>") +
               variables + "</serviceStateTable></scpd>";
    };
    struct Case {
        const char* scpd_url;  // as the description names it; the recorder serves /rc.xml
        std::string scpd;
        unsigned scpd_status;
        const char* sent_for_half;  // DesiredVolume for 0.5
        double read_15;             // the volume a CurrentVolume of 15 reads as
    };
    const Case cases[] = {
        {"/rc.xml",
         service("<stateVariable sendEvents=\"no\"><name>Volume</name><dataType>ui2</dataType>"
                 "<allowedValueRange><minimum>0</minimum><maximum>30</maximum><step>1</step></allowedValueRange>"
                 "</stateVariable>"),
         200, "15", 0.5},
        // Relative to the description, as the control URL is.
        {"rc.xml",
         service("<stateVariable><name>Volume</name><allowedValueRange><maximum> 60 </maximum></allowedValueRange>"
                 "</stateVariable>"),
         200, "30", 0.25},
        // The range of another variable after a Volume without one is not Volume's.
        {"/rc.xml",
         service("<stateVariable><name>Volume</name><dataType>ui2</dataType></stateVariable>"
                 "<stateVariable><name>Loudness</name><allowedValueRange><maximum>5</maximum></allowedValueRange>"
                 "</stateVariable>"),
         200, "50", 0.15},
        {"/rc.xml",
         service("<stateVariable><name>Volume</name><allowedValueRange><maximum>0</maximum></allowedValueRange>"
                 "</stateVariable>"),
         200, "50", 0.15},
        {"/rc.xml", "gone", 404, "50", 0.15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scpd_url + std::string(" ") + c.scpd);
        device.describe("/rc.xml", c.scpd, c.scpd_status);
        device.describe("/desc.xml",
                        "<root><device><UDN>uuid:r1</UDN><friendlyName>Receiver</friendlyName><serviceList>"
                        "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
                        "<controlURL>/avt</controlURL></service>"
                        "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
                        "<SCPDURL>" + std::string(c.scpd_url) + "</SCPDURL><controlURL>/rc</controlURL></service>"
                        "</serviceList></device></root>");
        const auto found = dlna_devices_at({device.base() + "/desc.xml"}, device_http_client());
        ASSERT_EQ(found.size(), 1u);
        ASSERT_TRUE(dlna->replace(found));

        const auto before = device.requests().size();
        ASSERT_TRUE(invoke(app, "dlna_set_volume", json{{"deviceId", "r1"}, {"volume", 0.5}}).ok);
        const auto sent = device.requests();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_NE(sent.back().body.find(std::string("<DesiredVolume>") + c.sent_for_half + "</DesiredVolume>"),
                  std::string::npos)
            << sent.back().body;

        device.answer("GetPositionInfo", 200, "<RelTime>0:00:10</RelTime>");
        device.answer("GetTransportInfo", 200, "<CurrentTransportState>PLAYING</CurrentTransportState>");
        device.answer("GetVolume", 200, "<CurrentVolume>15</CurrentVolume>");
        EXPECT_DOUBLE_EQ(invoke(app, "dlna_status", json{{"deviceId", "r1"}}).value()["volume"].get<double>(), c.read_15);
    }
}

// A renderer whose description sits in a folder names its service URLs relative to it:
// its volume range and its controls are found there, not at the root of its host.
TEST_F(SinkCommands, DlnaRendererDescribedInAFolderIsControlledThere) {
    device.describe("/dev/rc.xml",
                    "<scpd><serviceStateTable><stateVariable><name>Volume</name><allowedValueRange>"
                    "<maximum>30</maximum></allowedValueRange></stateVariable></serviceStateTable></scpd>");
    device.describe("/dev/desc.xml",
                    "<root><device><UDN>uuid:r1</UDN><serviceList>"
                    "<service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>"
                    "<controlURL>ctl/avt</controlURL></service>"
                    "<service><serviceType>urn:schemas-upnp-org:service:RenderingControl:1</serviceType>"
                    "<SCPDURL>rc.xml</SCPDURL><controlURL>ctl/rc</controlURL></service>"
                    "</serviceList></device></root>");
    const auto found = dlna_devices_at({device.base() + "/dev/desc.xml"}, device_http_client());
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(dlna->replace(found));
    ASSERT_TRUE(invoke(app, "dlna_set_volume", json{{"deviceId", "r1"}, {"volume", 0.5}}).ok);
    ASSERT_TRUE(invoke(app, "dlna_pause", json{{"deviceId", "r1"}}).ok);
    const auto r = device.requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].target, "/dev/ctl/rc");
    EXPECT_NE(r[0].body.find("<DesiredVolume>15</DesiredVolume>"), std::string::npos) << r[0].body;
    EXPECT_EQ(r[1].target, "/dev/ctl/avt");
}

// What the renderer reads out of CurrentURIMetaData once the envelope is decoded: a
// DIDL-Lite item whose values are escaped for DIDL-Lite itself, no more and no less.
TEST_F(SinkCommands, DlnaPlaySendsTheTracksMetadataEscapedOnce) {
    ASSERT_TRUE(dlna->replace({renderer()}));
    const std::string url = "http://10.0.0.5:4533/stream?token=t&ext=.flac";
    ASSERT_TRUE(invoke(app, "dlna_play",
                       json{{"deviceId", "r1"}, {"url", url}, {"title", "Rock & Roll <Live>"}, {"artist", "AC/DC"},
                            {"album", "Live \"92\""}, {"coverUrl", "http://10.0.0.5:4533/cover?id=7&size=300"}})
                    .ok);
    auto r = device.requests();
    ASSERT_EQ(r.size(), 2u);
    ASSERT_EQ(r[0].action, "SetAVTransportURI");
    const auto didl = extract_xml_tag(r[0].body, "CurrentURIMetaData");
    ASSERT_TRUE(didl) << r[0].body;
    EXPECT_TRUE(didl->starts_with("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"")) << *didl;
    for (const std::string part :
         {"<dc:title>Rock &amp; Roll &lt;Live&gt;</dc:title>", "<upnp:artist>AC/DC</upnp:artist>",
          "<dc:creator>AC/DC</dc:creator>", "<upnp:album>Live \"92\"</upnp:album>",
          "<upnp:albumArtURI>http://10.0.0.5:4533/cover?id=7&amp;size=300</upnp:albumArtURI>",
          "<upnp:class>object.item.audioItem.musicTrack</upnp:class>",
          "<res protocolInfo=\"http-get:*:audio/flac:*\">http://10.0.0.5:4533/stream?token=t&amp;ext=.flac</res>"})
        EXPECT_NE(didl->find(part), std::string::npos) << part << " in " << *didl;

    // Without track details the item still names the stream, under the product's name.
    ASSERT_TRUE(invoke(app, "dlna_play", json{{"deviceId", "r1"}, {"url", "http://h/transcode?token=u"}}).ok);
    const auto bare = extract_xml_tag(device.requests()[2].body, "CurrentURIMetaData").value_or("");
    EXPECT_NE(bare.find("<dc:title>Mavelin</dc:title>"), std::string::npos) << bare;
    EXPECT_NE(bare.find("<res protocolInfo=\"http-get:*:audio/wav:*\">http://h/transcode?token=u</res>"), std::string::npos)
        << bare;
    EXPECT_EQ(bare.find("upnp:artist"), std::string::npos) << bare;
}

// A renderer that starts the new URI on SetAVTransportURI refuses the Play that follows
// with 701; only while it reports PLAYING is that a start.
TEST_F(SinkCommands, DlnaPlayRefusedWith701CountsOnlyWhileThePlayerPlays) {
    ASSERT_TRUE(dlna->replace({renderer()}));
    const auto fault = [](const char* code) { return upnp_fault(code); };
    struct Case {
        const char* code;
        const char* state;
        bool ok;
    } cases[] = {{"701", "PLAYING", true}, {"701", "STOPPED", false}, {"701", "TRANSITIONING", false},
                 {"704", "PLAYING", false}};
    for (const auto& c : cases) {
        const auto where = std::string(c.code) + " while " + c.state;
        device.answer("Play", 500, fault(c.code));
        device.answer("GetTransportInfo", 200,
                      std::string("<CurrentTransportState>") + c.state + "</CurrentTransportState>");
        for (const char* command : {"dlna_play", "dlna_resume"}) {
            json args = {{"deviceId", "r1"}};
            if (std::string_view(command) == "dlna_play") args["url"] = "http://h/s.mp3";
            auto answer = invoke(app, command, args);
            EXPECT_EQ(answer.ok, c.ok) << command << " " << where << ": " << answer.text;
            if (!c.ok) {
                EXPECT_EQ(answer.error(), fmt::format("Play -> HTTP 500 Internal Server Error: UPnP-Fehler {} (Transition not available)", c.code))
                    << command << " " << where;
            }
        }
    }
    // A transport read that fails leaves the refusal standing.
    device.answer("Play", 500, fault("701"));
    device.answer("GetTransportInfo", 500, "gone");
    EXPECT_FALSE(invoke(app, "dlna_resume", json{{"deviceId", "r1"}}).ok);
}

// A renderer that takes a new URI only once stopped refuses it while it plays (701, or
// 705 "Transport is locked"): it is stopped and given the URI again. Any other refusal,
// or a second one, stands.
TEST_F(SinkCommands, DlnaPlayStopsARendererThatRefusesANewUriWhilePlaying) {
    ASSERT_TRUE(dlna->replace({renderer()}));
    const json args = {{"deviceId", "r1"}, {"url", "http://h/next.mp3"}};
    for (const char* code : {"701", "705"}) {
        const auto before = device.requests().size();
        device.answer_once("SetAVTransportURI", 500, upnp_fault(code));
        auto played = invoke(app, "dlna_play", args);
        EXPECT_TRUE(played.ok) << code << ": " << played.text;
        auto r = device.requests();
        ASSERT_EQ(r.size() - before, 4u) << code;
        EXPECT_EQ(r[before + 1].action, "Stop") << code;
        EXPECT_EQ(r[before + 2].action, "SetAVTransportURI") << code;
        EXPECT_EQ(r[before + 2].body, r[before].body) << code;
        EXPECT_EQ(r[before + 3].action, "Play") << code;
    }

    const auto before = device.requests().size();
    device.answer_once("SetAVTransportURI", 500, upnp_fault("714", "Illegal MIME-type"));
    EXPECT_EQ(invoke(app, "dlna_play", args).error(),
              "SetAVTransportURI -> HTTP 500 Internal Server Error: UPnP-Fehler 714 (Illegal MIME-type)");
    EXPECT_EQ(device.requests().size() - before, 1u) << "nothing but the refused request";

    device.answer("SetAVTransportURI", 500, upnp_fault("701"));
    EXPECT_EQ(invoke(app, "dlna_play", args).error(),
              "SetAVTransportURI -> HTTP 500 Internal Server Error: UPnP-Fehler 701 (Transition not available)");
    EXPECT_NE(device.actions().back(), "Play");
}

// Status reads on a clock the test moves: PLAYING with a position that stands still turns
// into "stalled" at 10 s, and back to "playing" as soon as the position moves.
TEST_F(SinkCommands, DlnaStatusShowsAPlayerWhosePositionStandsStillAsStalled) {
    ASSERT_TRUE(dlna->replace({renderer()}));
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    dlna->stalls.set_clock([&] { return now; });
    const json id = {{"deviceId", "r1"}};
    auto at = [&](const char* rel, const char* state = "PLAYING", const char* uri = "http://h/a.mp3",
                  const char* length = "") {
        device.answer("GetPositionInfo", 200,
                      std::string("<RelTime>") + rel + "</RelTime><TrackURI>" + uri + "</TrackURI>" +
                          (*length ? std::string("<TrackDuration>") + length + "</TrackDuration>" : ""));
        device.answer("GetTransportInfo", 200,
                      std::string("<CurrentTransportState>") + state + "</CurrentTransportState>");
        auto s = invoke(app, "dlna_status", id);
        return s.ok ? s.value()["state"].get<std::string>() : "error: " + s.text;
    };
    using std::chrono::seconds;
    EXPECT_EQ(at("0:00:03"), "playing");
    now += seconds(2);
    EXPECT_EQ(at("0:00:05"), "playing");
    now += seconds(9);
    EXPECT_EQ(at("0:00:05"), "playing");
    now += seconds(1);
    EXPECT_EQ(at("0:00:05"), "stalled");
    now += seconds(30);
    EXPECT_EQ(at("0:00:05"), "stalled");
    EXPECT_EQ(at("0:00:06"), "playing");
    // The clock starts again on a new track, and after a pause.
    now += seconds(10);
    EXPECT_EQ(at("0:00:06", "PLAYING", "http://h/b.mp3"), "playing");
    now += seconds(5);
    EXPECT_EQ(at("0:00:06", "PAUSED_PLAYBACK", "http://h/b.mp3"), "paused");
    now += seconds(5);
    EXPECT_EQ(at("0:00:06", "PLAYING", "http://h/b.mp3"), "playing");
    now += seconds(2);
    EXPECT_EQ(at("0:00:08", "PLAYING", "http://h/b.mp3"), "playing");
    now += seconds(10);
    EXPECT_EQ(at("0:00:08", "PLAYING", "http://h/b.mp3"), "stalled");
    // Without a position nothing can be told: what the renderer says stands.
    now += seconds(60);
    EXPECT_EQ(at("NOT_IMPLEMENTED"), "playing");
    // Nor by one that never moved: a radio stream (or a renderer that does not count)
    // stands at 0:00:00 while it plays, for as long as it plays.
    for (int i = 0; i < 30; ++i, now += seconds(2))
        EXPECT_EQ(at("0:00:00", "PLAYING", "http://radio.example/live"), "playing") << i;
    // A track of known length that never leaves its start is stuck all the same.
    EXPECT_EQ(at("0:00:00", "PLAYING", "http://h/c.mp3", "0:03:30"), "playing");
    now += seconds(10);
    EXPECT_EQ(at("0:00:00", "PLAYING", "http://h/c.mp3", "0:03:30"), "stalled");

    // A renderer that cannot fetch a file of ours tells no length (0:00:00) and stands at
    // its start while it says PLAYING; a file has a length all the same. Other addresses
    // of that shape are no file of ours.
    const std::pair<const char*, const char*> files[] = {
        {"http://10.0.0.2:4533/stream?token=5eea3aae&ext=.flac", "stalled"},
        {"http://10.0.0.2:4533/transcode?token=5eea3aae", "stalled"},
        {"http://radio.example/stream", "playing"},
        {"http://radio.example/stream?id=4", "playing"},
        {"http://radio.example/live/stream?token=t", "playing"},
        {"rtsp://10.0.0.2:4533/stream?token=t", "playing"},
    };
    for (const auto& [url, after] : files) {
        EXPECT_EQ(at("0:00:00", "PLAYING", url, "0:00:00"), "playing") << url;
        now += seconds(10);
        EXPECT_EQ(at("0:00:00", "PLAYING", url, "0:00:00"), after) << url;
        EXPECT_EQ(at("0:00:00", "PLAYING", url), after) << url << " without a length at all";
    }
}

TEST_F(SinkCommands, ASilentDeviceFailsWithinTheTimeOut) {
    // A listener that accepts and never answers.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    DlnaDevice d = renderer();
    d.av_transport_url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/avt";
    ASSERT_TRUE(dlna->replace({d}));
    const auto start = std::chrono::steady_clock::now();
    auto e = invoke(app, "dlna_pause", json{{"deviceId", "r1"}}).error();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e, "Pause: 127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + " ist nicht erreichbar");
    // Its own time-out (5 s) ends the call, well before the caller's (30 s) would; the
    // margin is for a busy machine.
    EXPECT_LT(took, std::chrono::seconds(25));
}

}  // namespace
}  // namespace mavelin::sinks
