// Another instance of the program as a Subsonic source: one instance serves its library
// over its Subsonic server, the other connects to it and plays, queues and reads the
// track by its "source://" reference, as the page does.
#include <gtest/gtest.h>

#include <taglib/flacfile.h>
#include <taglib/xiphcomment.h>

#include <algorithm>
#include <cmath>

#include "audio/controller.hpp"
#include "audio/metadata.hpp"
#include "audio/wav_capture_output.hpp"
#include "server/subsonic_api.hpp"
#include "server/lan_fixture.hpp"
#include "server/subsonic_config.hpp"
#include "sources_fixture.hpp"
#include "stats/stats_database.hpp"
#include "support/audio_fixtures.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;

namespace {

namespace fs = std::filesystem;

// The serving instance: its own settings, library and LAN server with the Subsonic API.
struct ServingInstance {
    explicit ServingInstance(const fs::path& dir)
        : settings(std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir / "settings"))),
          library(std::make_shared<library::LibraryDatabase>((dir / "library.db").string())) {
        server::LanHooks hooks;
        hooks.on_http_started = [this](server::HttpStreamServer& s) { server::set_subsonic_context(s, {library, settings}); };
        lan = std::make_shared<server::LanServer>(settings, std::make_shared<server::WsHub>(), std::move(hooks));
        // P+1 and P+2 must stay free too: a port the system picks could have neighbours in use.
        lan->set_preferred_port(test::free_port_triple());
    }
    ~ServingInstance() { lan->stop(); }

    void add_track(const fs::path& path, const std::string& title, double duration) {
        library->locked([&](sqlite::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO library_tracks (path, title, artist, album, duration, file_size, date_added, date_modified) "
                "VALUES (?1, ?2, 'Fern', 'Moor', ?3, ?4, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
            st.bind(1, path.string()).bind(2, title).bind(3, duration).bind(4, static_cast<std::int64_t>(fs::file_size(path)));
            st.run();
        });
    }

    std::shared_ptr<settings::SettingsDatabase> settings;
    std::shared_ptr<library::LibraryDatabase> library;
    std::shared_ptr<server::LanServer> lan;
};

class RemotePlayTest : public test::SourcesTest {
protected:
    void SetUp() override {
        test::SourcesTest::SetUp();
        audio::EngineDeps deps;
        capture = std::make_shared<audio::WavCaptureBackend>(dir.path(), audio::OutputFormat{48000, 2},
                                                             std::vector<std::string>{"WAV capture"});
        deps.backend = capture;
        controller = std::make_shared<audio::AudioController>(std::move(deps));
        stats = stats::create_stats_database(dir / "stats", {.start_maintenance = false, .build_query_structures = false});
        app.state().manage(controller);
        app.state().manage(stats);

        serving = std::make_unique<ServingInstance>(dir / "serving");
        ASSERT_TRUE(server::save_subsonic_server_config(*serving->settings, {true, "anna", "sesam", false, false}).ok());
        auto ep = serving->lan->ensure_started();
        ASSERT_TRUE(ep) << ep.error();
        serving_base = "http://127.0.0.1:" + std::to_string(ep.value()->http_port);
        ASSERT_TRUE(ep.value()->tls);
        serving_https = "https://127.0.0.1:" + std::to_string(ep.value()->tls->https_port);
    }
    void TearDown() override {
        controller.reset();
        serving.reset();
        test::SourcesTest::TearDown();
    }

    void connect() {
        auto configured = call("configure_subsonic", {{"baseUrl", serving_base}, {"username", "anna"}, {"password", "sesam"}});
        EXPECT_TRUE(configured.ok) << configured.text;
    }
    // The reference of the remote track found by `title`, after connecting to the server.
    std::string reference_of(const std::string& title) {
        connect();
        auto found = call("source_search", {{"kind", "subsonic"}, {"query", title}, {"limit", 5}});
        EXPECT_TRUE(found.ok && found.value().size() == 1) << found.text;
        if (!found.ok || found.value().empty()) return "";
        auto ref = call("source_stream_url", {{"kind", "subsonic"}, {"trackId", found.value()[0]["id"]}});
        EXPECT_TRUE(ref.ok) << ref.text;
        return ref.ok ? ref.value().get<std::string>() : "";
    }

    std::shared_ptr<audio::WavCaptureBackend> capture;
    std::shared_ptr<audio::AudioController> controller;
    std::shared_ptr<stats::StatsDatabase> stats;
    std::unique_ptr<ServingInstance> serving;
    std::string serving_base;
    std::string serving_https;  // its own self-signed certificate, trusted by no one here
};

TEST_F(RemotePlayTest, ARemoteTrackPlaysHereAndItsPlayIsRecordedUnderItsReference) {
    const fs::path flac = dir / "serving" / "Fern - Heath.flac";
    test::ToneSpec tone;
    tone.seconds = 1.5;
    ASSERT_TRUE(test::make_with_ffmpeg(flac, tone, "-c:a flac -metadata title=Heath -metadata artist=Fern -metadata track=3/9 "
                                               "-metadata 'album artist=Various'"));
    serving->add_track(flac, "Heath", 1.5);
    const std::string ref = reference_of("Heath");
    ASSERT_TRUE(ref.starts_with("source://subsonic/")) << ref;

    // The metadata is the file's own, read over the server, under the reference: the
    // signed address carries the account and is never handed out.
    auto meta = call("get_metadata", {{"path", ref}});
    ASSERT_TRUE(meta.ok) << meta.text;
    EXPECT_EQ(meta.value()["path"], ref);
    EXPECT_EQ(meta.value()["title"], "Heath");
    EXPECT_EQ(meta.value()["artist"], "Fern");
    EXPECT_EQ(meta.value()["track_number"], 3);
    EXPECT_EQ(meta.value()["track_total"], 9);
    // the album artist under the name several taggers give it, as a file here is read
    EXPECT_EQ(meta.value()["album_artist"], "Various");
    EXPECT_NEAR(meta.value()["duration"].get<double>(), 1.5, 0.1);
    EXPECT_EQ(meta.value()["file_size"], fs::file_size(flac));

    auto played = call("play_track", {{"path", ref}});
    ASSERT_TRUE(played.ok) << played.text;
    EXPECT_EQ(played.value()["path"], ref);
    EXPECT_EQ(played.value()["title"], "Heath");
    auto queued = call("queue_next_track", {{"path", ref}});
    ASSERT_TRUE(queued.ok) << queued.text;
    EXPECT_EQ(queued.value()["path"], ref);

    // Played through to the end, twice (the queued copy follows gaplessly), and the tone
    // reached the output.
    std::vector<audio::PlayerEvent> events;
    auto ended = [&] {
        for (auto& e : controller->drain_player_events()) events.push_back(std::move(e));
        for (const auto& e : events)
            if (std::holds_alternative<audio::event::TrackEnded>(e)) return true;
        return false;
    };
    ASSERT_TRUE(test::wait_until(ended));
    for (const auto& e : events)
        if (const auto* f = std::get_if<audio::event::PlayFailed>(&e)) ADD_FAILURE() << f->message;
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const audio::PlayerEvent& e) {
        return std::holds_alternative<audio::event::GaplessTrackChanged>(e);
    }));
    ASSERT_FALSE(capture->captures().empty());
    const auto samples = audio::read_float_wav(capture->captures().front());
    // Count the frames of channel 0 that carry the (quiet) tone.
    std::size_t sounding = 0;
    for (std::size_t i = 0; i < samples.size(); i += 2) sounding += std::fabs(samples[i]) > 0.02f;
    // Both copies, 2 × 1.5 s at 48 kHz; a stream that stopped early or sounded nothing has far fewer.
    EXPECT_GT(sounding, std::size_t(0.6 * 3.0 * 48000));

    // The page opens and closes the session with what play_track answered.
    ASSERT_TRUE(call("record_play_start_full", {{"path", ref}, {"title", "Heath"}, {"duration", 1.5}}).ok);
    ASSERT_TRUE(call("record_play_end", {{"path", ref}, {"playedDuration", 1.5}, {"totalDuration", 1.5}, {"wasSkipped", false}}).ok);
    const auto sessions = stats->locked([&](sqlite::Connection& c) -> std::int64_t {
        auto st = c.prepare("SELECT COUNT(*) FROM play_sessions WHERE path = ?1 AND ended_at IS NOT NULL AND was_completed = 1");
        st.bind(1, ref);
        return st.step() ? st.i64(0) : -1;
    });
    EXPECT_EQ(sessions, 1);
}

// Taggers keep several genres as repeated fields of a FLAC's comment, which the decoder
// reading over the server runs together ("Rock;Pop"): the track played from the server is
// of the genre it has here, and its plays count under that genre.
TEST_F(RemotePlayTest, ARemoteTrackWithSeveralGenresIsOfItsFirstAsHere) {
    const fs::path flac = dir / "serving" / "Fern - Moss.flac";
    test::ToneSpec tone;
    tone.seconds = 0.5;
    ASSERT_TRUE(test::make_with_ffmpeg(flac, tone, "-c:a flac -metadata title=Moss -metadata artist=Fern"));
    {
        TagLib::FLAC::File f(flac.c_str());
        ASSERT_TRUE(f.isValid());
        f.xiphComment(true)->addField("GENRE", "Rock", true);
        f.xiphComment(true)->addField("GENRE", "Pop", false);
        ASSERT_TRUE(f.save());
    }
    serving->add_track(flac, "Moss", 0.5);
    auto here = call("get_metadata", {{"path", flac.string()}});
    ASSERT_TRUE(here.ok) << here.text;
    ASSERT_EQ(here.value()["genre"], "Rock");

    const std::string ref = reference_of("Moss");
    ASSERT_TRUE(ref.starts_with("source://subsonic/")) << ref;
    auto meta = call("get_metadata", {{"path", ref}});
    ASSERT_TRUE(meta.ok) << meta.text;
    EXPECT_EQ(meta.value()["genre"], here.value()["genre"]);
}

// A track played from a server is levelled by the gains in its file, as it is here: the
// player found no file under the reference and played it at the fallback gain, louder or
// quieter than the album around it.
TEST_F(RemotePlayTest, ARemoteTrackIsLevelledByTheGainsInItsFile) {
    struct Case {
        const char* file;
        const char* tags;
        double track_gain;
        std::optional<double> track_peak, album_gain;
    };
    const Case cases[] = {
        {"Fern - Bog.flac", "-c:a flac -metadata replaygain_track_gain='-6.50 dB' -metadata REPLAYGAIN_TRACK_PEAK=1.05 "
                            "-metadata REPLAYGAIN_ALBUM_GAIN='+1.2 dB'", -6.5, 1.05, 1.2},
        // Opus: 1/256 dB toward -23 LUFS, 5 dB below ReplayGain's aim
        {"Fern - Fen.opus", "-c:a libopus -metadata R128_TRACK_GAIN=-2560", -5.0, std::nullopt, std::nullopt},
    };
    connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path file = dir / "serving" / c.file;
        test::ToneSpec tone;
        tone.seconds = 0.5;
        tone.sample_rate = 48000;
        const std::string title = fs::path(c.file).stem().string().substr(7);
        ASSERT_TRUE(test::make_with_ffmpeg(file, tone, std::string(c.tags) + " -metadata title=" + title));
        serving->add_track(file, title, 0.5);
        const std::string ref = reference_of(title);
        ASSERT_TRUE(ref.starts_with("source://subsonic/")) << ref;

        const auto rg = audio::read_replaygain_tags(ref);
        ASSERT_TRUE(rg);
        EXPECT_EQ(rg->track_gain, c.track_gain);
        EXPECT_EQ(rg->track_peak, c.track_peak);
        EXPECT_EQ(rg->album_gain, c.album_gain);
        auto meta = call("get_metadata", {{"path", ref}});
        ASSERT_TRUE(meta.ok) << meta.text;
        EXPECT_EQ(meta.value()["replaygain"]["track_gain"], c.track_gain);
    }
}

TEST_F(RemotePlayTest, ATrackTheServerCannotSendIsRefusedBeforeAnythingChanges) {
    connect();
    const std::string missing = sources::source_reference("subsonic", server::make_subsonic_id("track", "/no/such.flac"));
    for (const char* command : {"play_track", "queue_next_track", "get_metadata"}) {
        auto answer = call(command, {{"path", missing}});
        ASSERT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.error(), "Failed to read: the server sent no audio but a document") << command;
    }
    EXPECT_FALSE(controller->get_player_state().current_track);
}

// The serving instance's password changed since this one connected: its tracks play
// nowhere until the account is signed in again, and the play says so, where it took the
// server's refusal for a damaged file.
TEST_F(RemotePlayTest, ATrackOfAServerWhosePasswordChangedSaysToSignInAgain) {
    const std::string ref = sources::source_reference("subsonic", server::make_subsonic_id("track", "/m/any.flac"));
    connect();
    ASSERT_TRUE(server::save_subsonic_server_config(*serving->settings, {true, "anna", "neu", false, false}).ok());
    for (const char* command : {"play_track", "queue_next_track", "get_metadata"}) {
        auto answer = call(command, {{"path", ref}});
        ASSERT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.error(), "Anmeldung bei Subsonic abgelehnt — unter Einstellungen › Quellen neu anmelden") << command;
    }
    EXPECT_FALSE(controller->get_player_state().current_track);
}

// The server's HTTPS port has a certificate of its own making: the error says it was not
// trusted, where "unreachable" would send the user looking at the network.
TEST_F(RemotePlayTest, AnUntrustedCertificateIsNamedAsTheCause) {
    auto a = call("configure_subsonic", {{"baseUrl", serving_https}, {"username", "anna"}, {"password", "sesam"}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error(), "Das Zertifikat von " + serving_https + " ist nicht vertrauenswürdig");
    EXPECT_EQ(stored("subsonic"), "<none>");
}

}  // namespace
