// Discovery and control against real and fake devices, each test in a private network
// namespace of its own (no packet of these tests leaves the machine): a fake Sonos player
// written from the protocol, and gmediarender and rygel, real UPnP AV renderers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "server/lan_address.hpp"
#include "server/lan_fixture.hpp"
#include "sinks/dlna.hpp"
#include "sinks/sonos.hpp"
#include "sinks/ssdp.hpp"
#include "sinks/upnp_client.hpp"
#include "sinks/upnp_text.hpp"
#include "support/audio_fixtures.hpp"
#include "support/child_process.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait_until.hpp"
#include "upnp_recorder.hpp"

namespace mavelin::sinks {
namespace {

// A call whose arguments are given as a JSON value.
test::Answer invoke(App& app, std::string name, json args) {
    return test::invoke(app, std::move(name), std::optional<json>(std::move(args)));
}

// The address register_stream_url hands out for a 30 s tone written into `dir`.
std::string tone_stream(App& app, const std::filesystem::path& dir) {
    const auto wav = dir / "tone.wav";
    test::write_wav(wav, {.seconds = 30.0});
    auto url = invoke(app, "register_stream_url", json{{"path", wav.string()}});
    EXPECT_TRUE(url.ok) << url.text;
    return url.ok ? url.value().get<std::string>() : "";
}

// Answers every M-SEARCH on the SSDP group, heard on the adapter of `interface_address`,
// with the given answers, from its own socket.
class SsdpResponder {
public:
    explicit SsdpResponder(std::vector<std::string> answers, const char* interface_address = "127.0.0.2")
        : answers_(std::move(answers)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1900);
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind 1900");
        ip_mreq m{};
        m.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
        m.imr_interface.s_addr = inet_addr(interface_address);
        if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) throw std::runtime_error("join");
        timeval tv{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        thread_ = std::thread([this] { loop(); });
    }
    ~SsdpResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::vector<std::string> searches() {
        std::lock_guard l(mutex_);
        return searches_;
    }

private:
    void loop() {
        char buf[4096];
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            auto n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            std::string text(buf, static_cast<std::size_t>(n));
            if (!text.starts_with("M-SEARCH")) continue;
            {
                std::lock_guard l(mutex_);
                searches_.push_back(text);
            }
            for (const auto& a : answers_)
                ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    std::vector<std::string> answers_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> searches_;
    std::thread thread_;
};

std::string answer(std::string_view location, std::string_view server) {
    return fmt::format("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age = 1800\r\nEXT:\r\nLOCATION: {}\r\nSERVER: {}\r\n"
                       "ST: urn:schemas-upnp-org:device:ZonePlayer:1\r\n\r\n",
                       location, server);
}

TEST(SinkDiscovery, FakeSonosPlayerIsFoundPlayedAndGrouped) {
    MAVELIN_IN_PRIVATE_NETWORK();
    // The description on port 80, so the LOCATION names no port and control goes to 1400.
    test::UpnpRecorder description("127.0.0.1", 80);
    test::UpnpRecorder player("127.0.0.1", 1400);
    description.describe("/xml/device_description.xml",
                         "<root><device><UDN>uuid:RINCON_FAKE01400</UDN><roomName>Wohnzimmer</roomName>"
                         "<modelName>Sonos Five</modelName></device></root>");
    const std::string location = "http://127.0.0.1/xml/device_description.xml";
    SsdpResponder responder({
        answer(location, "Linux UPnP/1.0 Sonos/70.3-35220 (ZPS27)"),
        answer(location, "Linux UPnP/1.0 Sonos/70.3-35220 (ZPS27)"),  // twice: one entry
        "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:ZonePlayer:1\r\nSERVER: Sonos\r\n\r\n",
        answer("http://127.0.0.1:9/dead.xml", "Sonos"),  // fails alone
        answer("http://127.0.0.1:7/other.xml", "a plain renderer"),
    });

    test::TestApp app;
    auto sonos = std::make_shared<SonosRegistry>();
    auto dlna = std::make_shared<DlnaRegistry>();
    app.state().manage(sonos);
    app.state().manage(dlna);

    test::CapturedLogs logs;
    auto found = invoke(app, "discover_sonos", json{{"timeoutSecs", 1}});
    logs.finish();
    ASSERT_TRUE(found.ok) << found.text;
    EXPECT_EQ(found.text,
              "[{\"id\":\"RINCON_FAKE01400\",\"name\":\"Wohnzimmer\",\"room\":\"Wohnzimmer\",\"model\":\"Sonos Five\","
              "\"ip\":\"127.0.0.1\",\"base_url\":\"http://127.0.0.1:1400\"}]");
    EXPECT_NE(logs.err.find("[sonos] device-desc fetch failed (http://127.0.0.1:9/dead.xml): "), std::string::npos)
        << logs.err;
    ASSERT_FALSE(responder.searches().empty());
    EXPECT_EQ(responder.searches().front(), m_search_text(kSonosSearchTarget));

    // The DLNA search leaves the Sonos answers out: only the plain renderer's LOCATION is
    // tried (and fails, since nothing serves it).
    test::CapturedLogs dlna_logs;
    auto renderers = invoke(app, "discover_dlna", json{{"timeoutSecs", 1}});
    dlna_logs.finish();
    ASSERT_TRUE(renderers.ok) << renderers.text;
    EXPECT_EQ(renderers.text, "[]");
    EXPECT_NE(dlna_logs.err.find("[dlna] desc fetch http://127.0.0.1:7/other.xml: "), std::string::npos);
    EXPECT_EQ(dlna_logs.err.find("dead.xml"), std::string::npos);

    const json id = {{"deviceId", "RINCON_FAKE01400"}};
    ASSERT_TRUE(invoke(app, "sonos_play", json{{"deviceId", "RINCON_FAKE01400"}, {"url", "http://127.0.0.1:4533/stream?token=a&ext=.mp3"}}).ok);
    ASSERT_TRUE(invoke(app, "sonos_seek", json{{"deviceId", "RINCON_FAKE01400"}, {"positionSeconds", 75.9}}).ok);
    ASSERT_TRUE(invoke(app, "sonos_join_group", json{{"deviceId", "RINCON_FAKE01400"}, {"coordinatorId", "RINCON_B&1"}}).ok);
    player.answer("GetPositionInfo", 200, "<RelTime>0:01:15</RelTime><TrackDuration>0:04:00</TrackDuration>");
    player.answer("GetTransportInfo", 200, "<CurrentTransportState>PAUSED_RECORDING</CurrentTransportState>");
    player.answer("GetVolume", 200, "<CurrentVolume>35</CurrentVolume>");
    auto status = invoke(app, "sonos_status", id);
    ASSERT_TRUE(status.ok) << status.text;
    EXPECT_EQ(status.text,
              "{\"state\":\"stopped\",\"position_seconds\":75.0,\"duration_seconds\":240.0,"
              "\"current_track_url\":null,\"volume\":0.35,\"muted\":null}");
    // A fault the player is set to answer comes back with the action's name.
    player.answer("SetAVTransportURI", 500, "<s:Fault>800</s:Fault>");
    EXPECT_EQ(invoke(app, "sonos_join_group", json{{"deviceId", "RINCON_FAKE01400"}, {"coordinatorId", "nobody"}}).error(),
              "SetAVTransportURI -> HTTP 500 Internal Server Error: <s:Fault>800</s:Fault>");

    auto r = player.requests();
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(r[0].action, "SetAVTransportURI");
    EXPECT_NE(r[0].body.find("token=a&amp;ext=.mp3"), std::string::npos);
    EXPECT_EQ(r[1].action, "Play");
    EXPECT_NE(r[2].body.find("<Target>00:01:15</Target>"), std::string::npos);
    EXPECT_NE(r[3].body.find("<CurrentURI>x-rincon:RINCON_B&amp;1</CurrentURI>"), std::string::npos);

    // timeoutSecs 0 still sends, hears nothing, and empties the registry.
    const auto searches = responder.searches().size();
    auto none = invoke(app, "discover_sonos", json{{"timeoutSecs", 0}});
    ASSERT_TRUE(none.ok);
    EXPECT_EQ(none.text, "[]");
    EXPECT_EQ(invoke(app, "sonos_pause", id).error(),
              "Sonos device 'RINCON_FAKE01400' nicht im Cache — Discovery laufen lassen");
    test::wait_until([&] { return responder.searches().size() != searches; });
    EXPECT_EQ(responder.searches().size(), searches + 1);
}

// A VPN that takes all traffic into its tunnel (the half routes 0.0.0.0/1 and 128.0.0.0/1
// beside the LAN's default route) takes the SSDP group's address with it on a machine with
// no route of its own for multicast: the search must still ask the LAN, where the players
// are, and not send the M-SEARCH into the tunnel, where no one answers.
TEST(SinkDiscovery, ASearchUnderAVpnAsksTheLanNotTheTunnel) {
    MAVELIN_IN_PRIVATE_NETWORK();
    const auto& peer = test::lan_peer();
    // As on a machine of its own: the LAN's address alone, and no route for multicast.
    test::ip_command({"addr", "del", "127.0.0.2/32", "dev", "v0"});
    test::ip_command({"route", "del", "224.0.0.0/4", "dev", "v0"});
    test::ip_command({"route", "replace", "default", "via", "10.79.0.254", "dev", "v0", "onlink"});
    test::add_split_tunnel();

    const std::string location = "http://" + peer.address + ":1400/xml/device_description.xml";
    std::unique_ptr<SsdpResponder> player;
    test::as_lan_peer([&] {
        player = std::make_unique<SsdpResponder>(std::vector<std::string>{answer(location, "Sonos/70.3")},
                                                 peer.address.c_str());
    });
    auto found = ssdp_search_sonos(1);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found.value(), std::set<std::string>{location});
    EXPECT_EQ(player->searches().size(), 1u);
}

class GmediarenderTest : public test::LanTest {
protected:
    // The renderer on this host's second loopback address, once its description is served.
    static std::unique_ptr<test::ChildProcess> local_renderer(const char* uuid) {
        auto renderer = std::make_unique<test::ChildProcess>(std::vector<std::string>{
            "gmediarender", "-I", "v0", "-p", "49494", "-f", "Testrenderer", "-u", uuid, "--gstout-audiopipe",
            "fakesink sync=true"});
        const auto http = device_http_client();
        const bool ready = test::wait_until([&] {
            try {
                return http.get("http://127.0.0.2:49494/description.xml").success();
            } catch (const net::HttpError&) {
                return false;
            }
        }, test::kProgramPatience, std::chrono::milliseconds(100));
        EXPECT_TRUE(ready) << renderer->err() << renderer->out();
        return ready ? std::move(renderer) : nullptr;
    }

    // What a discovery finds, with `dlna` and the other state the renderer commands need
    // managed in `app`.
    test::Answer discover(test::TestApp& app, const std::shared_ptr<DlnaRegistry>& dlna) {
        app.state().manage(dlna);
        app.state().manage(lan);
        // A renderer on a busy machine may answer after one search's window: search again.
        test::Answer found;
        test::wait_until([&] {
            found = invoke(app, "discover_dlna", json{{"timeoutSecs", 2}});
            return !found.ok || found.value().size() > 0;
        }, test::kPatience, std::chrono::milliseconds(0));
        return found;
    }

    // The one renderer a discovery finds told to play `file` as a transcoded stream: the
    // "deviceId" argument of the renderer commands, or none (the failure reported).
    std::optional<json> play_transcoded(test::TestApp& app, const std::filesystem::path& file) {
        const auto found = discover(app, std::make_shared<DlnaRegistry>());
        if (!found.ok || found.value().size() != 1) {
            ADD_FAILURE() << "not one renderer found: " << found.text;
            return std::nullopt;
        }
        json id = {{"deviceId", found.value()[0]["id"]}};
        auto url = invoke(app, "register_transcoded_url", json{{"path", file.string()}});
        if (!url.ok) {
            ADD_FAILURE() << url.text;
            return std::nullopt;
        }
        auto play = invoke(app, "dlna_play", json{{"deviceId", id["deviceId"]}, {"url", url.value()}});
        if (!play.ok) {
            ADD_FAILURE() << play.text;
            return std::nullopt;
        }
        return id;
    }
};

TEST_F(GmediarenderTest, RealRendererPlaysPausesSeeksAndReports) {
    MAVELIN_IN_PRIVATE_NETWORK();
    const auto renderer = local_renderer("5a1e7c6e-0000-4000-8000-000000000036");
    ASSERT_TRUE(renderer);

    test::TestApp app;
    auto dlna = std::make_shared<DlnaRegistry>();
    const auto found = discover(app, dlna);
    ASSERT_TRUE(found.ok) << found.text;
    auto devices = found.value();
    ASSERT_EQ(devices.size(), 1u) << found.text;
    const auto& d = devices[0];
    EXPECT_EQ(d["id"], "5a1e7c6e-0000-4000-8000-000000000036");
    EXPECT_EQ(d["name"], "Testrenderer");
    EXPECT_EQ(d["ip"], "127.0.0.2");
    EXPECT_EQ(d["port"], 49494);
    EXPECT_TRUE(d["av_transport_url"].get<std::string>().starts_with("http://127.0.0.2:49494/"));
    ASSERT_TRUE(d["rendering_control_url"].is_string());
    const json id = {{"deviceId", d["id"]}};

    // Pause from STOPPED is refused by the renderer with a SOAP fault, worded by its number.
    auto early = invoke(app, "dlna_pause", id).error();
    EXPECT_TRUE(early.starts_with("Pause -> HTTP 500 Internal Server Error: UPnP-Fehler 501 (")) << early;
    EXPECT_EQ(early.find('<'), std::string::npos) << early;

    test::TempDir dir;
    const std::string stream = tone_stream(app, dir.path());

    ASSERT_TRUE(invoke(app, "dlna_set_volume", json{{"deviceId", d["id"]}, {"volume", 0.25}}).ok);
    ASSERT_TRUE(invoke(app, "dlna_play", json{{"deviceId", d["id"]}, {"url", stream}, {"title", "Tone & Test"},
                                              {"artist", "Sine <Band>"}, {"album", "Lab"}})
                    .ok);
    // The renderer keeps the metadata it was given and shows it back as the track's.
    auto client = lookup_dlna_device(*dlna, d["id"].get<std::string>());
    ASSERT_TRUE(client);
    auto media = dlna_av_transport_call(client.value(), "GetMediaInfo", kInstanceArguments);
    ASSERT_TRUE(media) << media.error();
    const auto didl = extract_xml_tag(media.value(), "CurrentURIMetaData").value_or("");
    for (const std::string part : {"<dc:title>Tone &amp; Test</dc:title>", "<upnp:artist>Sine &lt;Band&gt;</upnp:artist>",
                                   "<upnp:album>Lab</upnp:album>", "protocolInfo=\"http-get:*:audio/wav:*\""})
        EXPECT_NE(didl.find(part), std::string::npos) << part << " in " << media.value();
    auto state_is = [&](std::string_view want) {
        json s;
        if (test::wait_until([&] {
                auto a = invoke(app, "dlna_status", id);
                if (a.ok) s = a.value();
                return a.ok && s["state"] == want;
            }, test::kPatience, std::chrono::milliseconds(100)))
            return s;
        return json(invoke(app, "dlna_status", id).text);
    };
    auto playing = state_is("playing");
    EXPECT_EQ(playing["state"], "playing") << playing.dump();
    // The renderer answers the address escaped, as XML must; it reads back as it was sent.
    ASSERT_NE(stream.find('&'), std::string::npos) << stream;
    EXPECT_EQ(playing["current_track_url"], stream);
    EXPECT_EQ(playing["volume"], 0.25);

    // The renderer seeks once its pipeline runs; the position it reports then follows.
    auto position_reaches = [&](double at_least) {
        json s;
        test::wait_until([&] {
            s = invoke(app, "dlna_status", id).value();
            return s["position_seconds"].is_number() && s["position_seconds"].get<double>() >= at_least;
        }, test::kPatience, std::chrono::milliseconds(100));
        return s;
    };
    position_reaches(0.5);
    ASSERT_TRUE(invoke(app, "dlna_seek", json{{"deviceId", d["id"]}, {"positionSeconds", 20.5}}).ok);
    auto after_seek = position_reaches(19.0);
    ASSERT_TRUE(after_seek["position_seconds"].is_number()) << after_seek.dump();
    EXPECT_GE(after_seek["position_seconds"].get<double>(), 19.0) << after_seek.dump();
    EXPECT_NEAR(after_seek["duration_seconds"].get<double>(), 30.0, 1.0) << after_seek.dump();

    ASSERT_TRUE(invoke(app, "dlna_pause", id).ok);
    EXPECT_EQ(state_is("paused")["state"], "paused");
    ASSERT_TRUE(invoke(app, "dlna_resume", id).ok);
    EXPECT_EQ(state_is("playing")["state"], "playing");
    ASSERT_TRUE(invoke(app, "dlna_stop", id).ok);
    EXPECT_EQ(state_is("stopped")["state"], "stopped");
}

// A renderer that cannot reach this computer (a firewall, another network) says PLAYING
// at 0:00:00, with no length, for as long as it is left: shown as stalled, not as playing.
TEST_F(GmediarenderTest, ARendererThatCannotFetchOurStreamShowsAsStalled) {
    MAVELIN_IN_PRIVATE_NETWORK();
    const auto renderer = local_renderer("5a1e7c6e-0000-4000-8000-000000000039");
    ASSERT_TRUE(renderer);

    test::TestApp app;
    const auto found = discover(app, std::make_shared<DlnaRegistry>());
    ASSERT_TRUE(found.ok && found.value().size() == 1) << found.text;
    const json id = {{"deviceId", found.value()[0]["id"]}};
    // Nothing listens on port 1: the stream cannot be fetched.
    ASSERT_TRUE(invoke(app, "dlna_play", json{{"deviceId", id["deviceId"]}, {"url", "http://127.0.0.1:1/stream?token=t&ext=.mp3"}}).ok);
    json s;
    test::wait_until([&] {
        auto a = invoke(app, "dlna_status", id);
        if (a.ok) s = a.value();
        return a.ok && s["state"] != "playing";
    }, test::kPatience, std::chrono::milliseconds(250));
    EXPECT_EQ(s["state"], "stalled") << s.dump();
    ASSERT_TRUE(invoke(app, "dlna_stop", id).ok);
}

// A format the renderer is not sent as it is goes out as WAV; the renderer takes the
// header's data size for the track's length, and shows the track's own.
TEST_F(GmediarenderTest, ATranscodedTrackShowsItsOwnLength) {
    MAVELIN_IN_PRIVATE_NETWORK();
    const auto renderer = local_renderer("5a1e7c6e-0000-4000-8000-000000000037");
    ASSERT_TRUE(renderer);

    test::TestApp app;
    test::TempDir dir;
    const auto tone = dir.path() / "tone.wav";
    test::write_wav(tone, {.seconds = 30.0});
    const auto played = play_transcoded(app, tone);
    ASSERT_TRUE(played);
    const json& id = *played;
    json s;
    test::wait_until([&] {
        auto a = invoke(app, "dlna_status", id);
        if (a.ok) s = a.value();
        return a.ok && s["state"] == "playing" && s["duration_seconds"].is_number() &&
               s["duration_seconds"].get<double>() > 0;
    }, test::kPatience, std::chrono::milliseconds(100));
    ASSERT_TRUE(s["duration_seconds"].is_number()) << s.dump();
    EXPECT_NEAR(s["duration_seconds"].get<double>(), 30.0, 1.0) << s.dump();
    ASSERT_TRUE(invoke(app, "dlna_stop", id).ok);
}

// A renderer seeks a WAV stream by asking for the bytes from the new place on: the
// transcode answers that range, decoded from the time it stands for.
TEST_F(GmediarenderTest, ATranscodedTrackSeeks) {
    MAVELIN_IN_PRIVATE_NETWORK();
    const auto renderer = local_renderer("5a1e7c6e-0000-4000-8000-000000000038");
    ASSERT_TRUE(renderer);

    test::TestApp app;
    test::TempDir dir;
    const auto tone = dir.path() / "tone.wav";
    // Long enough that playing on could never reach the seek's place within the wait.
    test::write_wav(tone, {.seconds = 300.0, .sample_rate = 8000, .channels = 1});
    const auto played = play_transcoded(app, tone);
    ASSERT_TRUE(played);
    const json& id = *played;
    auto position_reaches = [&](double at_least) {
        json s;
        test::wait_until([&] {
            auto a = invoke(app, "dlna_status", id);
            if (a.ok) s = a.value();
            return a.ok && s["state"] == "playing" && s["position_seconds"].is_number() &&
                   s["position_seconds"].get<double>() >= at_least;
        }, test::kPatience, std::chrono::milliseconds(100));
        return s;
    };
    position_reaches(0.5);
    auto seek = invoke(app, "dlna_seek", json{{"deviceId", id["deviceId"]}, {"positionSeconds", 200.5}});
    ASSERT_TRUE(seek.ok) << seek.text;
    auto after = position_reaches(199.0);
    ASSERT_TRUE(after["position_seconds"].is_number()) << after.dump();
    EXPECT_GE(after["position_seconds"].get<double>(), 199.0) << after.dump();
    EXPECT_EQ(after["state"], "playing") << after.dump();
    ASSERT_TRUE(invoke(app, "dlna_stop", id).ok);
}

// A home network without a gateway: this host has 10.79.0.1/24 and no default route, the
// renderer is gmediarender on the other host of that LAN. The addresses handed out name
// the LAN address, so the renderer fetches and plays the stream; loopback would send it
// to itself.
TEST_F(GmediarenderTest, ARendererOnALanWithoutAGatewayPlaysTheStreamWeHandOut) {
    MAVELIN_IN_PRIVATE_NETWORK();
    const auto& peer = test::lan_peer();
    ASSERT_EQ(server::primary_lan_ip(), peer.host_address);
    // libupnp announces itself by multicast as it starts.
    test::ChildProcess routed({"ip", "-n", "peer", "route", "add", "224.0.0.0/4", "dev", "v1"});
    ASSERT_EQ(routed.wait(30000), 0) << routed.err();
    test::ChildProcess renderer({"ip", "netns", "exec", "peer", "gmediarender", "-I", "v1", "-p", "49494", "-f",
                                 "Peerrenderer", "-u", "5a1e7c6e-0000-4000-8000-000000000037", "--gstout-audiopipe",
                                 "fakesink sync=true"});
    const std::string location = "http://" + peer.address + ":49494/description.xml";
    const auto http = device_http_client();
    std::string description;
    const bool ready = test::wait_until([&] {
        try {
            auto r = http.get(location);
            if (r.success()) description = answer_text(r);
            return r.success();
        } catch (const net::HttpError&) {
            return false;
        }
    }, test::kProgramPatience, std::chrono::milliseconds(100));
    ASSERT_TRUE(ready) << renderer.err() << renderer.out();
    auto device = dlna_device_from_description(location, description);
    ASSERT_TRUE(device) << device.error();
    auto dlna = std::make_shared<DlnaRegistry>();
    ASSERT_TRUE(dlna->replace({device.value()}));

    test::TestApp app;
    app.state().manage(dlna);
    app.state().manage(lan);
    app.state().manage(settings);
    auto ep = start();
    ASSERT_TRUE(ep);
    const std::string lan_base = "http://" + peer.host_address + ":" + std::to_string(ep->http_port);
    auto info = invoke(app, "subsonic_server_info", json::object());
    ASSERT_TRUE(info.ok) << info.text;
    EXPECT_EQ(info.value()["rest_url"], lan_base + "/rest");

    test::TempDir dir;
    const std::string stream = tone_stream(app, dir.path());
    EXPECT_TRUE(stream.starts_with(lan_base + "/stream?")) << stream;

    const json id = {{"deviceId", device.value().id}};
    ASSERT_TRUE(invoke(app, "dlna_play", json{{"deviceId", device.value().id}, {"url", stream}, {"title", "Tone"}}).ok);
    // Only a renderer that has the stream's bytes moves on.
    json s;
    const bool moving = test::wait_until([&] {
        s = invoke(app, "dlna_status", id).value();
        return s["position_seconds"].is_number() && s["position_seconds"].get<double>() >= 1.0;
    }, test::kPatience, std::chrono::milliseconds(100));
    EXPECT_TRUE(moving) << s.dump();
    EXPECT_EQ(s["state"], "playing") << s.dump();
    ASSERT_TRUE(invoke(app, "dlna_stop", id).ok);

    // Gone from the network: the failure names the renderer, not the transport's words.
    renderer.signal(SIGKILL);
    renderer.wait(30000);
    EXPECT_EQ(invoke(app, "dlna_pause", id).error(), "Pause: " + peer.address + ":49494 ist nicht erreichbar");
}

class RygelTest : public test::LanTest {};

// rygel's playbin renderer starts a new URI on SetAVTransportURI while it plays, and then
// refuses the Play that follows with 701: the play has still happened.
TEST_F(RygelTest, NextTrackStartsAndKeepsItsMetadata) {
    MAVELIN_IN_PRIVATE_NETWORK();
    test::TempDir home;
    {
        std::ofstream(home.path() / "rygel.conf")
            << "[general]\nupnp-enabled=true\ninterface=v0\nenable-transcoding=false\n"
               "[Playbin]\nenabled=true\ntitle=Testrygel\naudio-sink=fakesink\nvideo-sink=fakesink\n"
               "[MediaExport]\nenabled=false\n[External]\nenabled=false\n[MPRIS]\nenabled=false\n"
               "[Tracker]\nenabled=false\n[Tracker3]\nenabled=false\n";
    }
    test::ChildProcess renderer({"dbus-run-session", "--", "rygel", "-c", (home.path() / "rygel.conf").string()},
                                {{"HOME", home.path().string()},
                                 {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                                 {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                                 {"DBUS_SESSION_BUS_ADDRESS", ""}});

    test::TestApp app;
    auto dlna = std::make_shared<DlnaRegistry>();
    app.state().manage(dlna);
    app.state().manage(lan);
    json devices = json::array();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (devices.empty() && std::chrono::steady_clock::now() < deadline) {
        auto found = invoke(app, "discover_dlna", json{{"timeoutSecs", 1}});
        ASSERT_TRUE(found.ok) << found.text;
        devices = found.value();
    }
    ASSERT_EQ(devices.size(), 1u) << renderer.err() << renderer.out();
    const std::string id = devices[0]["id"].get<std::string>();

    test::TempDir dir;
    auto stream_of = [&](const std::string& name) {
        const auto wav = dir.path() / name;
        test::write_wav(wav, {.seconds = 30.0});
        auto url = invoke(app, "register_stream_url", json{{"path", wav.string()}});
        EXPECT_TRUE(url.ok) << url.text;
        return url.value().get<std::string>();
    };
    const auto first = stream_of("first.wav");
    const auto second = stream_of("second.wav");
    auto status_until = [&](const auto& done) {
        json s;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            auto a = invoke(app, "dlna_status", json{{"deviceId", id}});
            if (a.ok) {
                s = a.value();
                if (done(s)) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return s;
    };

    auto play = invoke(app, "dlna_play", json{{"deviceId", id}, {"url", first}, {"title", "First"}});
    ASSERT_TRUE(play.ok) << play.text;
    auto s = status_until([](const json& s) { return s["state"] == "playing"; });
    ASSERT_EQ(s["state"], "playing") << s.dump();

    // The next track while the first plays.
    play = invoke(app, "dlna_play",
                  json{{"deviceId", id}, {"url", second}, {"title", "Second & Last"}, {"artist", "Band"}, {"album", "LP"}});
    EXPECT_TRUE(play.ok) << play.text;
    // rygel escapes the address it answers once more than XML needs.
    auto track_url = [](const json& s) { return s["current_track_url"].is_string() ? xml_unescape(s["current_track_url"].get<std::string>()) : std::string(); };
    s = status_until([&](const json& s) { return s["state"] == "playing" && track_url(s) == second; });
    EXPECT_EQ(track_url(s), second) << s.dump();
    EXPECT_EQ(s["state"], "playing") << s.dump();

    auto client = lookup_dlna_device(*dlna, id);
    ASSERT_TRUE(client);
    auto media = dlna_av_transport_call(client.value(), "GetMediaInfo", kInstanceArguments);
    ASSERT_TRUE(media) << media.error();
    const auto didl = extract_xml_tag(media.value(), "CurrentURIMetaData").value_or("");
    // rygel answers the item with the "&" of the title unescaped: only the shape is checked.
    for (const std::string part : {"<dc:title>Second ", "<upnp:artist>Band</upnp:artist>", "<upnp:album>LP</upnp:album>",
                                   "protocolInfo=\"http-get:*:audio/wav:*\""})
        EXPECT_NE(didl.find(part), std::string::npos) << part << " in " << media.value();
    ASSERT_TRUE(invoke(app, "dlna_stop", json{{"deviceId", id}}).ok);
}

}  // namespace
}  // namespace mavelin::sinks
