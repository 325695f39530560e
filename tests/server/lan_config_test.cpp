#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "server/lan_address.hpp"
#include "server/lan_server.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "server/mdns_announcement.hpp"
#include "server/remote_api_config.hpp"
#include "server/sink_compatibility.hpp"
#include "server/tls_identity.hpp"
#include "settings/secrets_fixture.hpp"

using namespace mavelin;

TEST(LanAddress, PortFromTheEnvironmentText) {
    const std::pair<std::optional<std::string_view>, std::uint16_t> cases[] = {
        {std::nullopt, 4533}, {"+8080", 8080}, {"8080 ", 4533}, {"-1", 4533}, {"65536", 4533},
        {"abc", 4533},        {"", 4533},      {"0", 0},        {"65535", 65535}, {"+", 4533},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(server::parse_http_port(text), port) << text.value_or("(unset)");
}

TEST(LanAddress, VirtualAdaptersAndThePrimaryAddress) {
    EXPECT_TRUE(server::is_virtual_adapter("vEthernet (WSL)", "172.20.0.1"));
    EXPECT_TRUE(server::is_virtual_adapter("docker0", "172.17.0.1"));
    EXPECT_TRUE(server::is_virtual_adapter("eth0", "169.254.10.3"));
    EXPECT_TRUE(server::is_virtual_adapter("eth0", "127.0.0.1"));
    EXPECT_TRUE(server::is_virtual_adapter("eth0", "fe80::1"));
    EXPECT_TRUE(server::is_virtual_adapter("eth0", "::1"));
    EXPECT_FALSE(server::is_virtual_adapter("eth0", "2001:db8::5"));
    EXPECT_FALSE(server::is_virtual_adapter("eth0", "192.168.1.20"));

    std::vector<platform::InterfaceAddress> addrs{
        {"lo", "127.0.0.1", false}, {"eth0", "fe80::2", true}, {"wlan0", "10.0.0.7", false}, {"eth0", "192.168.1.20", false}};
    EXPECT_EQ(server::choose_primary_lan_ip({"eth0"}, addrs), "192.168.1.20");

    // Without a default route: the first private address of an adapter that is not
    // virtual; a public or virtual one is no LAN address to hand out.
    struct Case {
        const char* name;
        std::vector<platform::InterfaceAddress> addresses;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"the first private one", addrs, "10.0.0.7"},
        {"172.16/12 and 192.168/16 count",
         {{"eth1", "172.15.0.1", false}, {"eth2", "172.31.9.9", false}, {"eth0", "192.168.0.2", false}},
         "172.31.9.9"},
        {"a virtual adapter is passed over", {{"docker0", "172.17.0.1", false}, {"eth0", "192.168.0.2", false}}, "192.168.0.2"},
        {"so is a tunnel, listed before an adapter plugged in later",
         {{"tun0", "10.8.0.6", false, true}, {"eth1", "192.168.0.2", false}}, "192.168.0.2"},
        {"loopback, link-local and public addresses are none",
         {{"lo", "127.0.0.1", false}, {"eth0", "169.254.3.4", false}, {"eth0", "203.0.113.9", false},
          {"eth0", "fd00::1", true}},
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(server::choose_primary_lan_ip({}, c.addresses), c.expected) << c.name;
}

TEST(SinkCompatibility, TablePerKind) {
    auto sonos = server::sink_format_support("sonos", "/music/Track.ALAC");
    EXPECT_TRUE(sonos.supported);
    EXPECT_EQ(sonos.file_extension, "alac");
    EXPECT_EQ(sonos.reason, "Format wird nativ unterstützt");
    EXPECT_EQ(sonos.supported_codecs.size(), 8u);

    auto cast = server::sink_format_support("chromecast", "/m/a.opus");
    EXPECT_FALSE(cast.supported);
    EXPECT_EQ(cast.reason, "Gerät unterstützt '.opus' nicht nativ — Transcoding-Fallback nötig");

    auto dlna = server::sink_format_support("dlna", "http://10.0.0.2:4533/stream");
    EXPECT_EQ(dlna.file_extension, "");
    EXPECT_EQ(dlna.reason, "Kein Dateisuffix — wahrscheinlich bereits eine Stream-URL");
    EXPECT_EQ(server::sink_format_support("dlna", "/my.music/track").file_extension, "");

    auto unknown = server::sink_format_support("Sonos", "/a.mp3");
    EXPECT_FALSE(unknown.supported);
    EXPECT_TRUE(unknown.supported_codecs.empty());
    EXPECT_EQ(unknown.reason, "unbekannter Sink-Typ: Sonos");
    EXPECT_EQ(dump(json(server::sink_format_support("airplay", "/a.mp3"))),
              R"({"supported":true,"file_extension":"mp3","supported_codecs":["mp3","aac","m4a","wav","alac"],"reason":"Format wird nativ unterstützt"})");
}

// Most .m4a files of a lossless collection hold Apple Lossless, which Chromecast receivers
// and DLNA renderers do not play: sent as they are they stay silent, so those kinds get
// the transcoded stream. AAC in the same container, and the kinds that play both, keep the
// file itself.
TEST(SinkCompatibility, AppleLosslessInM4aIsTranscodedForKindsThatLackIt) {
    test::TempDir dir;
    const auto alac = dir / "lossless.m4a", aac = dir / "lossy.m4a";
    ASSERT_TRUE(test::make_with_ffmpeg(alac, {}, "-c:a alac"));
    ASSERT_TRUE(test::make_with_ffmpeg(aac, {}, "-c:a aac"));
    struct Case {
        const char* kind;
        bool alac_native;
    };
    for (const Case& c : {Case{"chromecast", false}, Case{"dlna", false}, Case{"sonos", true}, Case{"airplay", true},
                          Case{"local", true}}) {
        SCOPED_TRACE(c.kind);
        auto lossless = server::sink_format_support(c.kind, alac.string());
        EXPECT_EQ(lossless.supported, c.alac_native);
        EXPECT_EQ(lossless.file_extension, "m4a");
        EXPECT_EQ(lossless.reason, c.alac_native ? "Format wird nativ unterstützt"
                                                 : "Gerät unterstützt '.alac' nicht nativ — Transcoding-Fallback nötig");
        EXPECT_TRUE(server::sink_format_support(c.kind, aac.string()).supported);
    }
    // A file that cannot be read keeps the table's answer.
    EXPECT_TRUE(server::sink_format_support("chromecast", (dir / "gone.m4a").string()).supported);
}

// A container holds more than the codec its extension suggests: Opus in an .ogg file,
// ADPCM, floats or 32-bit samples in a WAV file. A network player takes the container's
// usual codec only and stays silent on the rest, so those go out transcoded; the codecs
// they do play keep the file itself.
TEST(SinkCompatibility, CodecsInsideAContainerThatAKindDoesNotPlayAreTranscoded) {
    test::TempDir dir;
    struct File {
        const char* name;
        const char* ffmpeg;
        const char* inner;  // the codec named in the reason, empty when every kind plays it
    };
    const File files[] = {
        {"vorbis.ogg", "-c:a libvorbis", ""},       {"flac.ogg", "-c:a flac", ""},
        {"opus.ogg", "-c:a libopus", "opus"},       {"s16.wav", "-c:a pcm_s16le", ""},
        {"s24.wav", "-c:a pcm_s24le", ""},          {"adpcm.wav", "-c:a adpcm_ima_wav", "adpcm_ima_wav"},
        {"float.wav", "-c:a pcm_f32le", "pcm_f32le"}, {"s32.wav", "-c:a pcm_s32le", "pcm_s32le"},
        {"mp3.wav", "-c:a libmp3lame", "mp3"},
    };
    for (const auto& f : files) ASSERT_TRUE(test::make_with_ffmpeg(dir / f.name, {.seconds = 0.2}, f.ffmpeg)) << f.name;
    for (const char* kind : {"sonos", "chromecast", "dlna", "airplay", "local"}) {
        for (const auto& f : files) {
            SCOPED_TRACE(fmt::format("{} {}", kind, f.name));
            // A file that is not there has the table's answer: the extension alone already
            // sends some of them transcoded.
            if (!server::sink_format_support(kind, (dir / "gone" / f.name).string()).supported) continue;
            const auto answer = server::sink_format_support(kind, (dir / f.name).string());
            const bool native = std::string_view(kind) == "local" || !*f.inner;
            EXPECT_EQ(answer.supported, native);
            EXPECT_EQ(answer.reason,
                      native ? std::string("Format wird nativ unterstützt")
                             : fmt::format("Gerät unterstützt '.{}' nicht nativ — Transcoding-Fallback nötig", f.inner));
        }
    }
}

// A file named after one codec that holds another (an .mp3 of AAC in MP4, as downloads
// come now and then) is announced to the player as what its name says, and stays silent
// there: it goes out transcoded. This computer plays it as it is.
TEST(SinkCompatibility, MisnamedFilesAreTranscodedForNetworkPlayers) {
    test::TempDir dir;
    struct File {
        const char* name;
        const char* ffmpeg;
        const char* holds;  // empty: what the name says
    };
    const File files[] = {
        {"right.mp3", "-c:a libmp3lame", ""},
        {"m4a.mp3", "-c:a aac -f mp4", "aac"},
        {"wav.flac", "-c:a pcm_s16le -f wav", "pcm_s16le"},
        {"mp3.aac", "-c:a libmp3lame -f mp3", "mp3"},
    };
    for (const auto& f : files) ASSERT_TRUE(test::make_with_ffmpeg(dir / f.name, {.seconds = 0.2}, f.ffmpeg)) << f.name;
    for (const char* kind : {"sonos", "chromecast", "dlna", "local"}) {
        for (const auto& f : files) {
            SCOPED_TRACE(fmt::format("{} {}", kind, f.name));
            const auto ext = std::filesystem::path(f.name).extension().string().substr(1);
            const auto answer = server::sink_format_support(kind, (dir / f.name).string());
            const bool native = std::string_view(kind) == "local" || !*f.holds;
            EXPECT_EQ(answer.supported, native);
            EXPECT_EQ(answer.file_extension, ext);
            EXPECT_EQ(answer.reason, native ? std::string("Format wird nativ unterstützt")
                                            : fmt::format("Datei '.{}' enthält {} — Transcoding-Fallback nötig", ext,
                                                          f.holds));
        }
    }
}

// A 96 or 192 kHz file sent as it is to a kind that plays no such rate stays silent there;
// those get the transcoded stream, which goes out at a rate they play.
TEST(SinkCompatibility, RatesAboveWhatAKindPlaysAreTranscoded) {
    test::TempDir dir;
    struct Case {
        const char* kind;
        int rate;
        bool native;
    };
    const Case cases[] = {
        {"sonos", 48000, true},       {"sonos", 96000, false},      {"airplay", 48000, true},
        {"airplay", 88200, false},    {"chromecast", 96000, true},  {"chromecast", 192000, false},
        {"dlna", 192000, true},       {"local", 192000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.kind, c.rate));
        const auto p = dir / fmt::format("{}.wav", c.rate);
        if (!std::filesystem::exists(p)) test::write_wav(p, {.seconds = 0.05, .sample_rate = c.rate});
        const auto answer = server::sink_format_support(c.kind, p.string());
        EXPECT_EQ(answer.supported, c.native);
        EXPECT_EQ(answer.file_extension, "wav");
        EXPECT_EQ(answer.reason, c.native ? std::string("Format wird nativ unterstützt")
                                          : fmt::format("Gerät spielt {} Hz nicht nativ — Transcoding-Fallback nötig",
                                                        c.rate));
    }
    // A file that cannot be read keeps the table's answer.
    EXPECT_TRUE(server::sink_format_support("sonos", (dir / "gone.flac").string()).supported);
}

// A 5.1 or 7.1 file sent as it is to a network player (a stereo device) is refused there,
// whatever its extension: those get the transcoded stream, folded into two channels. Only
// this computer plays the file itself.
TEST(SinkCompatibility, SurroundFilesAreTranscodedForNetworkPlayers) {
    test::TempDir dir;
    const auto mono = dir / "mono.wav", stereo = dir / "stereo.wav", wav51 = dir / "five.wav", wav71 = dir / "seven.wav";
    const auto flac51 = dir / "five.flac", m4a51 = dir / "five.m4a";
    test::write_wav(mono, {.seconds = 0.05, .channels = 1});
    test::write_wav(stereo, {.seconds = 0.05, .channels = 2});
    test::write_wav(wav51, {.seconds = 0.05, .channels = 6});
    test::write_wav(wav71, {.seconds = 0.05, .channels = 8});
    ASSERT_TRUE(test::make_with_ffmpeg(flac51, {.seconds = 0.1, .channels = 6}));
    ASSERT_TRUE(test::make_with_ffmpeg(m4a51, {.seconds = 0.1, .channels = 6}, "-c:a aac"));
    struct Case {
        std::filesystem::path file;
        int channels;
    };
    const Case files[] = {{mono, 1}, {stereo, 2}, {wav51, 6}, {wav71, 8}, {flac51, 6}, {m4a51, 6}};
    for (const char* kind : {"sonos", "chromecast", "dlna", "airplay", "local"}) {
        for (const auto& f : files) {
            SCOPED_TRACE(fmt::format("{} {}", kind, f.file.filename().string()));
            const bool native = f.channels <= 2 || std::string_view(kind) == "local";
            const auto answer = server::sink_format_support(kind, f.file.string());
            if (f.file.extension() == ".flac" && std::string_view(kind) == "airplay") {
                EXPECT_FALSE(answer.supported);  // no FLAC among its formats at all
                continue;
            }
            EXPECT_EQ(answer.supported, native);
            EXPECT_EQ(answer.reason, native ? std::string("Format wird nativ unterstützt")
                                            : fmt::format("Gerät spielt {} Kanäle nicht nativ — Transcoding-Fallback nötig",
                                                          f.channels));
        }
    }
}

TEST(MdnsRecord, HostLabelNameAndTxt) {
    EXPECT_EQ(server::sanitize_mdns_host_label("Büro PC"), "B-ro-PC");
    EXPECT_EQ(server::lan_instance_name("0123456789abcdef"), "Mavelin-01234567");
    server::LanServiceRecord r;
    r.https_port = 4535;
    r.wss_port = 4534;
    r.fingerprint = std::string(64, 'a');
    r.device_id = "0123456789abcdef0123456789abcdef";
    r.device_name = std::string(50, 'n');
    r.platform = "windows";
    auto txt = server::lan_txt_record(r);
    EXPECT_EQ(txt.size(), 11u);
    EXPECT_EQ(txt["name"], std::string(40, 'n'));
    EXPECT_EQ(txt["ws_port"], "4534");
    EXPECT_EQ(txt["tls_fp"], r.fingerprint);
    EXPECT_EQ(txt["needs_token"], "1");
}

class RemoteApiConfigTest : public test::SecretsTest {};

TEST_F(RemoteApiConfigTest, TokenLivesOnlyInTheCredentialStore) {
    auto fresh = server::load_remote_api_config(db);
    EXPECT_FALSE(fresh.enabled);
    EXPECT_TRUE(fresh.token.empty());

    server::RemoteApiConfig c{true, "T0k3n-only-in-the-keyring_______", "2025-03-07T18:04:05.5+00:00"};
    ASSERT_TRUE(server::save_remote_api_config(db, c).ok());
    EXPECT_EQ(*setting("remote_api.config"), R"({"enabled":true,"token":"","created_at":"2025-03-07T18:04:05.5+00:00"})");
    EXPECT_EQ(current("remote_api.token"), c.token);
    auto back = server::load_remote_api_config(db);
    EXPECT_EQ(back.token, c.token);
    EXPECT_TRUE(back.enabled);

    // Older record with an inline token: used as is.
    db.set("remote_api.config", R"({"enabled":true,"token":"inline","created_at":null})");
    EXPECT_EQ(server::load_remote_api_config(db).token, "inline");
    // Unreadable records mean "off".
    for (auto text : {R"({"enabled":true})", R"({"enabled":"yes","token":""})", R"({"enabled":true,"enabled":true,"token":""})"}) {
        db.set("remote_api.config", text);
        EXPECT_FALSE(server::load_remote_api_config(db).enabled) << text;
    }
    db.set("remote_api.config", R"([true,"",null])");
    EXPECT_TRUE(server::load_remote_api_config(db).enabled);

    // No keyring: refused with the store's text, nothing written to settings.
    store->set_available(false);
    db.set("remote_api.config", "{}");
    auto r = server::save_remote_api_config(db, c);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), secrets::kStoreUnavailableText);
    EXPECT_EQ(*setting("remote_api.config"), "{}");
}

TEST_F(RemoteApiConfigTest, AFailedSettingsWriteKeepsTheOldToken) {
    ASSERT_TRUE(server::save_remote_api_config(db, {true, "old-token", std::nullopt}).ok());
    // Another connection takes the table away: the next write of the store fails.
    ASSERT_EQ(test::run_shell("sqlite3 '" + (dir / "settings.db").string() + "' 'DROP TABLE settings'"), 0);
    auto r = server::save_remote_api_config(db, {true, "new-token", std::nullopt});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(current("remote_api.token"), "old-token");
}

TEST(RemoteApiView, UrlsOnlyWhileTheTlsFrontRuns) {
    server::RemoteApiConfig c{true, "x", "2025-01-01T00:00:00+00:00"};
    server::TlsEndpoints tls{"abcd", 4535, 4534};
    auto v = server::build_remote_api_view(c, &tls, "192.168.1.20");
    EXPECT_EQ(v.base_url, "https://192.168.1.20:4535");
    EXPECT_EQ(v.api_url, "https://192.168.1.20:4535/api/v1");
    EXPECT_EQ(v.ws_url, "wss://192.168.1.20:4534/api/v1/stream");
    EXPECT_EQ(v.tls_fingerprint, "ab:cd");
    EXPECT_TRUE(v.token_set);
    auto off = server::build_remote_api_view({}, nullptr, "127.0.0.1");
    EXPECT_EQ(dump(json(off)),
              R"({"enabled":false,"token_set":false,"created_at":null,"base_url":"","api_url":"","ws_url":"","tls_fingerprint":null})");
    EXPECT_EQ(server::format_fingerprint_colons(""), "");
    EXPECT_EQ(server::format_fingerprint_colons("abc"), "ab:c");
}
