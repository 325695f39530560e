// The media controls on a private session bus: bus requests become window events, the
// commands publish the state, and a bus that cannot be reached disables only the keys.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gio/gio.h>
#include <fmt/format.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <optional>
#include <cmath>
#include <cstring>
#include <limits>
#include <future>
#include <map>
#include <thread>

#include "audio/controller.hpp"
#include "audio/now_playing_art.hpp"
#include "audio/wav_capture_output.hpp"
#include "peers/remote_state.hpp"
#include "platform/mpris.hpp"
#include "shell/media_controls.hpp"
#include "shell/player_event_forwarder.hpp"
#include "support/audio_fixtures.hpp"
#include "support/child_process.hpp"
#include "support/wait_until.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;

namespace {

constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

// One property of the player as a client reads it (nullptr when the call fails); the
// caller unrefs it.
GVariant* player_property(GDBusConnection* client, const std::string& name, const char* property) {
    GVariant* r = g_dbus_connection_call_sync(client, name.c_str(), kPath, "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", kPlayer, property), G_VARIANT_TYPE("(v)"),
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return nullptr;
    GVariant* inner = nullptr;
    g_variant_get(r, "(v)", &inner);
    g_variant_unref(r);
    return inner;
}

class MprisTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
        auto address = bus_->read_line(10000);
        ASSERT_TRUE(address) << bus_->err();
        env_.emplace("DBUS_SESSION_BUS_ADDRESS", address->c_str());
        GError* err = nullptr;
        client_ = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        ASSERT_TRUE(client_) << err->message;
        shell::start_media_controls(app_);
        handle_ = app_.state().get<shell::MediaControlsHandle>();
        ASSERT_TRUE(handle_);
        name_ = handle_->controls->owned_name();
    }
    void TearDown() override {
        if (client_) g_object_unref(client_);
    }

    void call(const char* iface, const char* method, GVariant* args = nullptr) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(client_, name_.c_str(), kPath, iface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        ASSERT_TRUE(r) << method << ": " << err->message;
        g_variant_unref(r);
    }
    // A subscription reaches the bus as a message no reply is awaited for; a call to the bus
    // itself behind it returns only once the bus has the match rule, so a signal the player
    // sends after this is routed to us.
    void subscriptions_in_place() {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(client_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        ASSERT_TRUE(r) << err->message;
        g_variant_unref(r);
    }
    GVariant* property(const char* name) { return player_property(client_, name_, name); }
    std::string current_track_id() {
        GVariant* meta = property("Metadata");
        const char* id = nullptr;
        std::string out = meta && g_variant_lookup(meta, "mpris:trackid", "&o", &id) ? id : "";
        if (meta) g_variant_unref(meta);
        return out;
    }
    std::string status() {
        GVariant* v = property("PlaybackStatus");
        std::string s = v ? g_variant_get_string(v, nullptr) : "";
        if (v) g_variant_unref(v);
        return s;
    }

    std::optional<test::ChildProcess> bus_;
    std::optional<test::EnvGuard> env_;
    GDBusConnection* client_ = nullptr;
    test::TestApp app_;
    std::shared_ptr<shell::MediaControlsHandle> handle_;
    std::string name_;
};

}  // namespace

TEST_F(MprisTest, BusRequestsBecomeWindowEvents) {
    EXPECT_EQ(name_, "org.mpris.MediaPlayer2.com.mavelin.v9");
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_metadata", json{{"meta", {{"title", "Song"}}}}).ok);
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_playback", json{{"state", "paused"}, {"positionSeconds", 10}}).ok);
    struct Case {
        const char* iface;
        const char* method;
        GVariant* args;
        const char* event;
        json payload;
    };
    std::vector<Case> cases = {
        {kPlayer, "Next", nullptr, "media-controls:next", nullptr},
        {kPlayer, "Previous", nullptr, "media-controls:previous", nullptr},
        {kPlayer, "PlayPause", nullptr, "media-controls:toggle", nullptr},
        {kPlayer, "Play", nullptr, "media-controls:play", nullptr},
        {kPlayer, "Pause", nullptr, "media-controls:pause", nullptr},
        {kPlayer, "Stop", nullptr, "media-controls:stop", nullptr},
        // The offset is microseconds to move by, either way.
        {kPlayer, "Seek", g_variant_new("(x)", G_GINT64_CONSTANT(30000000)), "media-controls:seek-by", 30.0},
        {kPlayer, "Seek", g_variant_new("(x)", G_GINT64_CONSTANT(-2500000)), "media-controls:seek-by", -2.5},
        {kPlayer, "SetPosition", g_variant_new("(ox)", current_track_id().c_str(), G_GINT64_CONSTANT(12500000)),
         "media-controls:set-position", 12.5},
    };
    for (auto& c : cases) {
        std::size_t before = app_.events().size();
        call(c.iface, c.method, c.args);
        // The reply is sent before the event: wait for the bus thread to emit it.
        test::wait_until([&] { return app_.events().size() != before; });
        auto events = app_.events();
        ASSERT_EQ(events.size(), before + 1) << c.method;
        EXPECT_EQ(events.back().name, c.event);
        EXPECT_EQ(events.back().payload, c.payload) << c.method;
    }

    // Volume is a property the desktop writes.
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        client_, name_.c_str(), kPath, "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", kPlayer, "Volume", g_variant_new_double(0.25)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &err);
    ASSERT_TRUE(r) << err->message;
    g_variant_unref(r);
    ASSERT_TRUE(app_.wait_event("media-controls:set-volume", 20000));
    EXPECT_EQ(*app_.wait_event("media-controls:set-volume"), 0.25);

    // Raising and quitting belong to the window, not to the player: no event.
    std::size_t before = app_.events().size();
    call("org.mpris.MediaPlayer2", "Raise");
    call("org.mpris.MediaPlayer2", "Quit");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(app_.events().size(), before);
}

TEST_F(MprisTest, CommandsPublishPlaybackAndMetadata) {
    struct Case {
        json args;
        const char* status;
        std::int64_t position_us;
    };
    for (const Case& c : {Case{{{"state", "paused"}, {"positionSeconds", 12.5}}, "Paused", 12500000},
                          Case{{{"state", "paused"}, {"positionSeconds", -3}}, "Paused", 0},
                          Case{{{"state", "paused"}}, "Paused", 0},
                          Case{{{"state", "Playing"}, {"positionSeconds", 4}}, "Stopped", 0},
                          Case{{{"state", "stopped"}}, "Stopped", 0}}) {
        auto a = test::invoke(app_, "media_controls_set_playback", std::optional<json>(c.args));
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.text, "null");
        EXPECT_EQ(status(), c.status) << c.args.dump();
        GVariant* pos = property("Position");
        ASSERT_TRUE(pos);
        EXPECT_EQ(g_variant_get_int64(pos), c.position_us) << c.args.dump();
        g_variant_unref(pos);
    }

    auto a = test::invoke(app_, "media_controls_set_metadata",
                          json{{"meta", {{"title", "Song"}, {"artist", "Band"}, {"album", nullptr},
                                         {"cover_url", nullptr}, {"duration_seconds", 61.5},
                                         {"track_path", "http://radio.example/stream"}}}});
    ASSERT_TRUE(a.ok) << a.text;
    GVariant* meta = property("Metadata");
    ASSERT_TRUE(meta);
    const char* title = nullptr;
    gint64 length = 0;
    EXPECT_TRUE(g_variant_lookup(meta, "xesam:title", "&s", &title));
    EXPECT_STREQ(title, "Song");
    EXPECT_TRUE(g_variant_lookup(meta, "mpris:length", "x", &length));
    EXPECT_EQ(length, 61500000);
    EXPECT_FALSE(g_variant_lookup(meta, "xesam:album", "&s", &title));
    g_variant_unref(meta);

    // Every key missing: the overlay gets a record with no field at all.
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_metadata", json{{"meta", json::object()}}).ok);
    meta = property("Metadata");
    EXPECT_EQ(g_variant_n_children(meta), 1u);  // only the track id that MPRIS requires
    g_variant_unref(meta);
}

namespace {

// An engine whose output is WAV files in `out`: no sound card is needed here.
audio::EngineDeps wav_capture(const test::TempDir& out) {
    audio::EngineDeps deps;
    deps.backend = std::make_shared<audio::WavCaptureBackend>(out.path(), audio::OutputFormat{48000, 2},
                                                              std::vector<std::string>{"WAV capture"});
    return deps;
}

// What the front end does with the media-key events, on a clock of its own: it moves the
// player and reports the new state back, as the window does.
struct FrontEndStandIn {
    test::TestApp& app;
    std::size_t seen = 0;
    double base = 0;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    std::vector<double> volumes;
    std::vector<double> seeks_by;  // offsets asked for, in order
    std::vector<double> jumps;     // positions jumped to, in order

    double position() const {
        return base + std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    }
    void report() {
        ASSERT_TRUE(test::invoke(app, "media_controls_set_playback",
                                 json{{"state", "playing"}, {"positionSeconds", position()}})
                        .ok);
    }
    void start_at(double p) {
        base = p;
        since = std::chrono::steady_clock::now();
        report();
    }
    // Acts on every event that came in since the last call.
    void react() {
        auto events = app.events();
        for (; seen < events.size(); ++seen) {
            const auto& e = events[seen];
            if (e.name == "media-controls:seek-by") {
                seeks_by.push_back(e.payload.get<double>());
                start_at(std::max(0.0, position() + seeks_by.back()));
                jumps.push_back(base);
            }
            if (e.name == "media-controls:set-position") {
                start_at(e.payload.get<double>());
                jumps.push_back(base);
            }
            if (e.name == "media-controls:set-volume") volumes.push_back(e.payload.get<double>());
        }
    }
};

struct BusSignals {
    std::vector<std::int64_t> seeked;
    std::vector<std::string> changed;    // property names, in the order announced
    std::map<std::string, bool> flags;  // the last value announced of each boolean property
};

void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* params,
               gpointer user) {
    auto* out = static_cast<BusSignals*>(user);
    if (std::string_view(signal) == "Seeked") {
        gint64 p = 0;
        g_variant_get(params, "(x)", &p);
        out->seeked.push_back(p);
        return;
    }
    GVariant* props = g_variant_get_child_value(params, 1);
    GVariantIter it;
    g_variant_iter_init(&it, props);
    const char* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
        out->changed.emplace_back(key);
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out->flags[key] = g_variant_get_boolean(value);
        g_variant_unref(value);
    }
    g_variant_unref(props);
}

}  // namespace

// playerctl drives the player on the private bus; the stand-in front end answers as the
// window would, and the bus announces each jump once and only what really changed.
TEST_F(MprisTest, PlayerctlSeeksSetsPositionAndVolume) {
    BusSignals sig;
    guint subs[] = {
        g_dbus_connection_signal_subscribe(client_, nullptr, kPlayer, "Seeked", kPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &sig, nullptr),
        g_dbus_connection_signal_subscribe(client_, nullptr, "org.freedesktop.DBus.Properties",
                                           "PropertiesChanged", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal,
                                           &sig, nullptr),
    };
    subscriptions_in_place();
    FrontEndStandIn fe{app_};
    auto pump = [&](int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            fe.react();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    // Pumps until `done` holds: what the bus delivers to this thread comes when it comes.
    auto pump_until = [&](auto&& done) {
        return test::wait_until(
            [&] {
                while (g_main_context_iteration(nullptr, FALSE)) {
                }
                fe.react();
                return done();
            },
            test::kPatience, std::chrono::milliseconds(5));
    };
    // A command that moves the player (`moves`) returns before its event reaches the
    // program: it waits until the stand-in front end has acted on it.
    auto playerctl = [&](std::vector<std::string> args, bool moves = false) {
        const std::size_t before = app_.events().size();
        args.insert(args.begin(), {"playerctl", "--player=com.mavelin.v9"});
        test::ChildProcess p(args);
        auto rc = p.wait(30000);
        EXPECT_EQ(rc, 0) << p.err();
        std::string out = p.out();
        while (!out.empty() && out.back() == '\n') out.pop_back();
        if (moves) {
            EXPECT_TRUE(pump_until([&] { return app_.events().size() > before && fe.seen == app_.events().size(); }))
                << args.back();
        }
        pump(150);
        return out;
    };
    // The clock runs on while a busy machine gets through the commands, so a position is
    // checked against the stand-in's own clock and the jump it last made.
    auto reads_position = [&] {
        double got = std::stod(playerctl({"position"}));
        EXPECT_NEAR(got, fe.position(), 0.5);
        EXPECT_GE(got, fe.jumps.back() - 0.05);
    };

    ASSERT_TRUE(test::invoke(app_, "media_controls_set_metadata",
                             json{{"meta", {{"title", "One"}, {"duration_seconds", 300.0}}}})
                    .ok);
    const std::string first_id = current_track_id();
    fe.start_at(20);
    pump(50);
    sig = {};

    // Position reports that only follow the clock: neither a jump nor a status change.
    for (int i = 0; i < 4; ++i) {
        pump(100);
        fe.report();
    }
    pump(50);
    EXPECT_TRUE(sig.seeked.empty());
    EXPECT_TRUE(sig.changed.empty());

    playerctl({"position", "10+"}, true);
    reads_position();
    playerctl({"position", "3-"}, true);
    reads_position();
    playerctl({"position", "100"}, true);
    reads_position();
    EXPECT_EQ(fe.seeks_by, (std::vector<double>{10, -3}));
    ASSERT_EQ(fe.jumps.size(), 3u);
    EXPECT_GE(fe.jumps[0], 30);
    EXPECT_EQ(fe.jumps[2], 100);
    pump_until([&] { return sig.seeked.size() >= 3; });
    ASSERT_EQ(sig.seeked.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(sig.seeked[i] / 1e6, fe.jumps[i], 0.3) << i;
    EXPECT_TRUE(sig.changed.empty());

    // The next item has an id of its own; starting it at 0 is no jump, resuming one at
    // 42 s is.
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_metadata", json{{"meta", {{"title", "Two"}}}}).ok);
    const std::string second_id = current_track_id();
    EXPECT_NE(second_id, first_id);
    fe.start_at(0.1);
    pump(50);
    EXPECT_EQ(sig.seeked.size(), 3u);
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_metadata", json{{"meta", {{"title", "Three"}}}}).ok);
    fe.start_at(42);
    pump_until([&] { return sig.seeked.size() >= 4; });
    ASSERT_EQ(sig.seeked.size(), 4u);
    EXPECT_EQ(sig.seeked[3] / 1000000, 42);
    EXPECT_EQ(sig.changed, (std::vector<std::string>{"Metadata", "Metadata"}));

    // A position asked for a track that is no longer current does nothing.
    const std::size_t before = app_.events().size();
    call(kPlayer, "SetPosition", g_variant_new("(ox)", first_id.c_str(), G_GINT64_CONSTANT(5000000)));
    pump(100);
    EXPECT_EQ(app_.events().size(), before);

    // Volume, from the bus to the program and from the program to the bus.
    sig = {};
    playerctl({"volume", "0.3"}, true);
    ASSERT_EQ(fe.volumes, std::vector<double>{0.3});
    EXPECT_EQ(playerctl({"volume"}), "0.300000");
    test::TempDir out;
    audio::AudioController controller(wav_capture(out));
    ASSERT_TRUE(controller.set_volume(0.7f).ok());
    shell::forward_pending_player_events(app_, controller);
    pump_until([&] { return sig.changed.size() >= 2; });
    EXPECT_NEAR(std::stod(playerctl({"volume"})), 0.7, 1e-6);
    shell::forward_pending_player_events(app_, controller);  // unchanged: nothing more is sent
    pump(100);
    EXPECT_EQ(sig.changed, (std::vector<std::string>{"Volume", "Volume"}));

    for (guint s : subs) g_dbus_connection_signal_unsubscribe(client_, s);
}

// The volume playerctl sets is the engine's at once, so the value the program pushes back
// to the bus is the new one even before a page has acted on the event.
TEST_F(MprisTest, PlayerctlVolumeReachesTheEngineAndARadioSongItsMetadata) {
    auto playerctl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"playerctl", "--player=com.mavelin.v9"});
        test::ChildProcess p(args);
        EXPECT_EQ(p.wait(30000), 0) << p.err();
        std::string out = p.out();
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    };
    test::TempDir out;
    auto controller = std::make_shared<audio::AudioController>(wav_capture(out));
    app_.state().manage(controller);

    playerctl({"volume", "0.5"});
    ASSERT_TRUE(test::wait_until([&] { return controller->get_player_state().volume == 0.5f; }));
    shell::forward_pending_player_events(app_, *controller);
    EXPECT_EQ(playerctl({"volume"}), "0.500000");
    // The page still hears of it, for its slider and a network target.
    ASSERT_TRUE(app_.wait_event("media-controls:set-volume"));
    EXPECT_EQ(*app_.wait_event("media-controls:set-volume"), 0.5);

    // What the page sends once a station names its song: the song, its artist, the station.
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_metadata",
                             json{{"meta",
                                   {{"title", "Song"},
                                    {"artist", "Artist"},
                                    {"album", "Radio Eins"},
                                    {"track_path", "http://127.0.0.1:1/stream"}}}})
                    .ok);
    EXPECT_EQ(playerctl({"metadata", "--format", "{{artist}}|{{title}}|{{album}}"}), "Artist|Song|Radio Eins");
}

// A relative seek beyond either end of the track: past its end is the next track, before
// its start is its start. Without a known length there is no end to pass.
TEST_F(MprisTest, PlayerctlSeekPastTheEndsGoesOnOrToTheStart) {
    auto playerctl = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"playerctl", "--player=com.mavelin.v9"});
        test::ChildProcess p(args);
        EXPECT_EQ(p.wait(10000), 0) << p.err();
    };
    struct Case {
        std::optional<double> length;
        const char* seek;
        const char* event;
        json payload;
    };
    const std::vector<Case> cases = {
        {200.0, "150+", "media-controls:next", nullptr},
        {200.0, "60-", "media-controls:set-position", 0.0},
        {200.0, "30+", "media-controls:seek-by", 30.0},
        {200.0, "20-", "media-controls:seek-by", -20.0},
        {std::nullopt, "1000+", "media-controls:seek-by", 1000.0},
        // A length of 0 is the tag reader's "not known", not a track that is over at once.
        {0.0, "30+", "media-controls:seek-by", 30.0},
    };
    for (const auto& c : cases) {
        json meta = {{"title", "Song"}};
        if (c.length) meta["duration_seconds"] = *c.length;
        ASSERT_TRUE(test::invoke(app_, "media_controls_set_metadata", json{{"meta", meta}}).ok);
        ASSERT_TRUE(test::invoke(app_, "media_controls_set_playback", json{{"state", "paused"}, {"positionSeconds", 55}}).ok);
        const std::size_t before = app_.events().size();
        playerctl({"position", c.seek});
        test::wait_until([&] { return app_.events().size() != before; });
        auto events = app_.events();
        ASSERT_EQ(events.size(), before + 1) << c.seek;
        EXPECT_EQ(events.back().name, c.event) << c.seek;
        EXPECT_EQ(events.back().payload, c.payload) << c.seek;
    }
}

// A file whose length the tag reader could not tell comes with a length of 0: the bus
// names no length for it (a client would draw a track that is over at once), and a jump
// to a place in it is taken.
TEST_F(MprisTest, ATrackOfUnknownLengthHasNoLengthAndTakesJumps) {
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_metadata",
                             json{{"meta", {{"title", "Raw"}, {"duration_seconds", 0}, {"track_path", "/music/raw.aac"}}}})
                    .ok);
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_playback", json{{"state", "playing"}, {"positionSeconds", 5}}).ok);
    GVariant* meta = property("Metadata");
    ASSERT_TRUE(meta);
    gint64 length = -1;
    EXPECT_FALSE(g_variant_lookup(meta, "mpris:length", "x", &length)) << length;
    g_variant_unref(meta);
    GVariant* can_seek = property("CanSeek");
    ASSERT_TRUE(can_seek);
    EXPECT_TRUE(g_variant_get_boolean(can_seek));
    g_variant_unref(can_seek);

    const std::size_t before = app_.events().size();
    call(kPlayer, "SetPosition", g_variant_new("(ox)", current_track_id().c_str(), static_cast<gint64>(90'000'000)));
    // The bus thread takes requests in order: once Play's event is there, the jump's would
    // have come before it.
    call(kPlayer, "Play");
    ASSERT_TRUE(test::wait_until([&] { return app_.events().size() > before && app_.events().back().name == "media-controls:play"; }));
    const auto events = app_.events();
    ASSERT_EQ(events.size(), before + 2) << events.back().name;
    EXPECT_EQ(events[before].name, "media-controls:set-position");
    EXPECT_EQ(events[before].payload, 90.0);
}

// Between two reports the position runs on with the clock; when the reports stop near the
// end (the next track still loading), it stays at the track's length instead of passing it.
TEST_F(MprisTest, ThePositionStopsAtTheTracksEndWhenReportsPause) {
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_metadata",
                             json{{"meta", {{"title", "Short"}, {"duration_seconds", 1.0}, {"track_path", "/music/a.flac"}}}})
                    .ok);
    const auto reported = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_playback", json{{"state", "playing"}, {"positionSeconds", 0.9}}).ok);
    // The event waited for is the track's end passing on the clock, well past it.
    ASSERT_TRUE(test::wait_until([&] { return std::chrono::steady_clock::now() - reported > std::chrono::milliseconds(400); }));
    auto position = [&] {
        GVariant* v = property("Position");
        const std::int64_t p = v ? g_variant_get_int64(v) : -1;
        if (v) g_variant_unref(v);
        return p;
    };
    EXPECT_EQ(position(), 1'000'000);
    // A report past the length (a tag that understated it) is held at the length too, in
    // the Seeked that announces the jump as well.
    BusSignals sig;
    const guint sub = g_dbus_connection_signal_subscribe(client_, nullptr, kPlayer, "Seeked", kPath, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &sig, nullptr);
    subscriptions_in_place();
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_playback", json{{"state", "paused"}, {"positionSeconds", 0}}).ok);
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_playback", json{{"state", "paused"}, {"positionSeconds", 7}}).ok);
    EXPECT_EQ(position(), 1'000'000);
    ASSERT_TRUE(test::wait_until(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return sig.seeked.size() >= 2;
        },
        test::kPatience, std::chrono::milliseconds(5)));
    EXPECT_EQ(sig.seeked.back(), 1'000'000);
    g_dbus_connection_signal_unsubscribe(client_, sub);
}

// While paused no clock runs on the bus or in a client: a paused track that moves, by however
// little, was sought, and a client that is not told keeps showing the old place. The same
// place reported again is no move.
TEST_F(MprisTest, ASeekWhilePausedIsAnnouncedHoweverShort) {
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_metadata",
                             json{{"meta", {{"title", "Still"}, {"duration_seconds", 200.0}}}})
                    .ok);
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_playback", json{{"state", "paused"}, {"positionSeconds", 10}}).ok);
    BusSignals sig;
    const guint sub = g_dbus_connection_signal_subscribe(client_, nullptr, kPlayer, "Seeked", kPath, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &sig, nullptr);
    subscriptions_in_place();
    for (double at : {10.0, 10.5, 10.5, 10.2, 40.0}) {
        ASSERT_TRUE(
            test::invoke(app_, "media_controls_set_playback", json{{"state", "paused"}, {"positionSeconds", at}}).ok);
    }
    // The last report's Seeked, once here, has the ones before it ahead of it.
    ASSERT_TRUE(test::wait_until(
        [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            return !sig.seeked.empty() && sig.seeked.back() == 40'000'000;
        },
        test::kPatience, std::chrono::milliseconds(5)));
    EXPECT_EQ(sig.seeked, (std::vector<std::int64_t>{10'500'000, 10'200'000, 40'000'000}));
    g_dbus_connection_signal_unsubscribe(client_, sub);
}

// A file with empty tags: the overlay gets no empty title, album, art URL or a list of one
// empty artist, only the fields that say something.
TEST_F(MprisTest, EmptyTagsAreLeftOutOfTheMetadata) {
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_metadata",
                             json{{"meta", {{"title", "Only title"}, {"artist", ""}, {"album", ""}, {"cover_url", ""},
                                            {"duration_seconds", 3}}}})
                    .ok);
    GVariant* meta = property("Metadata");
    ASSERT_TRUE(meta);
    for (const char* key : {"xesam:artist", "xesam:album", "mpris:artUrl"}) {
        GVariant* v = g_variant_lookup_value(meta, key, nullptr);
        EXPECT_FALSE(v) << key << ": " << (v ? g_variant_print(v, TRUE) : "");
        if (v) g_variant_unref(v);
    }
    const char* title = nullptr;
    EXPECT_TRUE(g_variant_lookup(meta, "xesam:title", "&s", &title));
    EXPECT_STREQ(title, "Only title");
    g_variant_unref(meta);
}

TEST(MprisNoBus, AFailingBusDisablesOnlyTheMediaKeys) {
    test::TempDir dir;
    test::EnvGuard env("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "none").string()).c_str());
    test::TestApp app;
    auto r = shell::init_media_controls(app, "main");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("create: session bus: ", 0), 0u) << r.error();

    testing::internal::CaptureStderr();
    shell::start_media_controls(app);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("[media-controls] init returned error: create: session bus: ", 0), 0u) << err;
    EXPECT_NE(err.find(" — media keys disabled\n"), std::string::npos);
    // The handle is there, empty: the front end's reports of what plays are answered
    // quietly instead of with an internal text every second.
    auto handle = app.state().get<shell::MediaControlsHandle>();
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->controls);
    for (const auto& [command, args] : {std::pair{"media_controls_set_playback", json{{"state", "playing"}}},
                                        {"media_controls_set_metadata", json{{"meta", {{"title", "T"}, {"artist", "A"}}}}}}) {
        auto a = test::invoke(app, command, std::optional<json>(args));
        EXPECT_TRUE(a.ok) << command << ": " << a.error();
    }
    // Commands that need no media controls still answer.
    EXPECT_TRUE(test::invoke(app, "storage_status").ok);
}

// A bus that lets the connection in and then never answers (a hung session bus) costs the
// start no more than the patience, and only the media keys.
TEST(MprisNoBus, ABusThatNeverAnswersIsGivenUpAfterThePatience) {
    test::TempDir dir;
    const std::string socket_path = (dir / "silent").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // never accepted: the kernel still takes the connection
    test::EnvGuard env("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path).c_str());
    auto r = platform::MprisControls::connect("Mavelin", "com.mavelin.v9", std::chrono::milliseconds(300));
    ::close(listener);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "session bus: no answer within 0.3 s");
}

// A bus written as the plain socket path, as a user or a login manager may write it, is
// reached: the check for a missing socket leaves a present one to the connection.
TEST(MprisPlainPath, ABusAtAPlainSocketPathIsReached) {
    test::TempDir dir;
    const std::string socket = (dir / "bus").string();
    test::ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket, "--print-address=1"});
    ASSERT_TRUE(bus.read_line(10000)) << bus.err();
    test::EnvGuard env("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str());
    test::TestApp app;
    auto r = shell::init_media_controls(app, "main");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value()->owned_name(), "org.mpris.MediaPlayer2.com.mavelin.v9");
}

// What the overlay may offer follows what is loaded and where the queue stands, and each
// change is announced, so a desktop greys out the buttons that would do nothing.
TEST_F(MprisTest, CapabilitiesFollowThePlayerAndAreAnnounced) {
    BusSignals seen;
    const guint sub = g_dbus_connection_signal_subscribe(client_, nullptr, "org.freedesktop.DBus.Properties",
                                                         "PropertiesChanged", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                         on_signal, &seen, nullptr);
    subscriptions_in_place();
    auto flag = [&](const char* name) {
        GVariant* v = property(name);
        const bool b = v && g_variant_get_boolean(v);
        if (v) g_variant_unref(v);
        return b;
    };
    const char* names[] = {"CanPlay", "CanPause", "CanSeek", "CanGoNext", "CanGoPrevious"};
    struct Step {
        const char* what;
        std::optional<json> meta;  // none: the metadata stays
        json playback;
        std::array<bool, 5> want;  // in the order of `names`
        bool silent = false;       // nothing changes, so nothing is announced
    };
    const json track = {{"title", "One"}, {"duration_seconds", 200.0}, {"track_path", "/m/1.flac"}};
    const json station = {{"title", "Loop FM"}, {"track_path", "http://127.0.0.1:9/live"}};
    const Step steps[] = {
        {"first track of three", std::optional<json>(track), {{"state", "playing"}, {"canGoNext", true}, {"canGoPrevious", false}},
         {true, true, true, true, false}},
        {"the last track", std::nullopt, {{"state", "playing"}, {"canGoNext", false}, {"canGoPrevious", true}},
         {true, true, true, false, true}},
        // The track stays loaded: PlayPause starts it again, and a client that asks CanPause
        // first (the interface makes it the track's own, not the state's) must be let.
        {"the queue ended", std::nullopt, {{"state", "stopped"}, {"canGoNext", false}}, {true, true, true, false, true}},
        {"a position report keeps the queue's answer", std::nullopt, {{"state", "stopped"}, {"positionSeconds", 0}},
         {true, true, true, false, true}, true},
        {"a live station", std::optional<json>(station), {{"state", "playing"}, {"canGoNext", false}, {"canGoPrevious", false}},
         {true, true, false, false, false}},
        {"nothing loaded", std::optional<json>(json::object()), {{"state", "stopped"}}, {false, false, false, false, false}},
    };
    for (const auto& step : steps) {
        // What the step before announced beside the flags (its PlaybackStatus) is in first.
        (void)flag("CanPlay");
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        const std::size_t announced = seen.changed.size();
        if (step.meta) { ASSERT_TRUE(test::invoke(app_, "media_controls_set_metadata", json{{"meta", *step.meta}}).ok); }
        auto r = test::invoke(app_, "media_controls_set_playback", std::optional<json>(step.playback));
        ASSERT_TRUE(r.ok) << r.text;
        for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(flag(names[i]), step.want[i]) << step.what << ": " << names[i];
        // The signals carry the same values; a round trip on the bus orders them before us.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto agrees = [&] {
            for (std::size_t i = 0; i < 5; ++i) {
                auto it = seen.flags.find(names[i]);
                if ((it == seen.flags.end() ? false : it->second) != step.want[i]) return false;
            }
            return true;
        };
        while (!agrees() && std::chrono::steady_clock::now() < deadline) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(agrees()) << step.what;
        if (step.silent) {
            // Ask the bus once more, so a signal sent by the step would have arrived by now.
            (void)flag("CanPlay");
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            EXPECT_EQ(seen.changed.size(), announced) << step.what;
        }
    }
    g_dbus_connection_signal_unsubscribe(client_, sub);
}

namespace {

// Writes a Player property on the bus; the bus's error text, or "" when it was taken.
std::string set_property(GDBusConnection* client, const std::string& name, const char* property, GVariant* value) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(client, name.c_str(), kPath, "org.freedesktop.DBus.Properties", "Set",
                                              g_variant_new("(ssv)", kPlayer, property, value), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) {
        std::string text = err->message;
        g_error_free(err);
        return text;
    }
    g_variant_unref(r);
    return "";
}

}  // namespace

// What a client writes outside a property's range: a negative volume is 0, a volume that
// is no number is refused (it reached the page as null and muted it), and a rate of 0 is
// a pause. The property's own answer is sent before the reply, so each row is settled
// when the write returns.
TEST_F(MprisTest, PropertyWritesOutsideTheirRange) {
    struct Case {
        const char* property;
        double value;
        bool refused;
        const char* event;  // none: no event
        json payload;
        double reads;  // the property afterwards
    };
    const Case cases[] = {
        {"Volume", std::numeric_limits<double>::infinity(), true, nullptr, nullptr, 1.0},
        {"Volume", std::numeric_limits<double>::quiet_NaN(), true, nullptr, nullptr, 1.0},
        {"Volume", -0.5, false, "media-controls:set-volume", 0.0, 0.0},
        {"Volume", -std::numeric_limits<double>::infinity(), false, "media-controls:set-volume", 0.0, 0.0},
        // The player goes up to twice the track's level: a page told more would show 500 %
        // and take its volume keys' steps down from there with nothing heard changing.
        {"Volume", 5.0, false, "media-controls:set-volume", 2.0, 2.0},
        {"Rate", 0.0, false, "media-controls:pause", nullptr, 1.0},
        {"Rate", 1.0, false, nullptr, nullptr, 1.0},
    };
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_metadata", json{{"meta", {{"title", "Song"}}}}).ok);
    ASSERT_TRUE(test::invoke(app_, "media_controls_set_playback", json{{"state", "playing"}, {"positionSeconds", 1}}).ok);
    for (const auto& c : cases) {
        const std::string row = fmt::format("{} = {}", c.property, c.value);
        const std::size_t before = app_.events().size();
        const std::string err = set_property(client_, name_, c.property, g_variant_new_double(c.value));
        if (c.refused) {
            EXPECT_NE(err.find("InvalidArgs"), std::string::npos) << row << ": " << err;
        } else {
            EXPECT_EQ(err, "") << row;
        }
        const auto events = app_.events();
        if (c.event) {
            ASSERT_EQ(events.size(), before + 1) << row;
            EXPECT_EQ(events.back().name, c.event) << row;
            EXPECT_EQ(events.back().payload, c.payload) << row;
        } else {
            EXPECT_EQ(events.size(), before) << row;
        }
        GVariant* v = property(c.property);
        ASSERT_TRUE(v) << row;
        EXPECT_EQ(g_variant_get_double(v), c.reads) << row;
        g_variant_unref(v);
    }
}

// A silent engine is muted for a network target (or by the user): a volume from the bus
// goes to the page, which sets the target's or unmutes the engine itself. Taken by the
// engine at once, the track would sound on this computer beside the target.
TEST_F(MprisTest, AVolumeFromTheBusLeavesAMutedEngineToThePage) {
    test::TempDir out;
    auto controller = std::make_shared<audio::AudioController>(wav_capture(out));
    app_.state().manage(controller);
    ASSERT_TRUE(controller->set_volume(0.0f).ok());

    EXPECT_EQ(set_property(client_, name_, "Volume", g_variant_new_double(0.4)), "");
    auto asked = app_.wait_event("media-controls:set-volume", 20000);
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, 0.4);
    EXPECT_EQ(controller->get_player_state().volume, 0.0f);

    // One that sounds follows the bus at once, down to silence too.
    ASSERT_TRUE(controller->set_volume(0.6f).ok());
    EXPECT_EQ(set_property(client_, name_, "Volume", g_variant_new_double(0.0)), "");
    ASSERT_TRUE(test::wait_until([&] { return controller->get_player_state().volume == 0.0f; }));
}

// While a network target plays the engine is muted, and what sounds is the target's volume
// as the playing page publishes it: a panel that read 0 would take its next step up from
// there and drop the target to almost nothing.
TEST_F(MprisTest, TheBusShowsTheVolumeThatSounds) {
    test::TempDir out;
    audio::AudioController controller(wav_capture(out));
    auto hub = std::make_shared<peers::RemoteStateHub>();
    app_.state().manage(hub);
    auto volume_reads = [&](double want) {
        return test::wait_until([&] {
            GVariant* v = property("Volume");
            const bool same = v && std::fabs(g_variant_get_double(v) - want) < 1e-6;
            if (v) g_variant_unref(v);
            return same;
        });
    };
    peers::PlayerSnapshot snap;
    snap.state = "playing";

    struct Case {
        const char* row;
        float engine;
        double published;
        double reads;
    };
    const Case cases[] = {
        {"muted for a target", 0.0f, 0.6, 0.6},
        {"muted by the user", 0.0f, 0.0, 0.0},
        {"sounding here, the page not yet caught up", 0.3f, 0.6, 0.3},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(controller.set_volume(c.engine).ok()) << c.row;
        snap.volume = c.published;
        hub->publish(snap);
        shell::forward_pending_player_events(app_, controller);
        EXPECT_TRUE(volume_reads(c.reads)) << c.row;
    }
}

// Where CanSeek says no (nothing loaded, a live station), a seek from a client that does
// not look at it first does nothing: a station asked to seek was opened again.
TEST_F(MprisTest, SeeksWhereNothingCanSeekDoNothing) {
    auto request = [&](const char* method, GVariant* args) {
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(client_, name_.c_str(), kPath, kPlayer, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
        ASSERT_TRUE(r) << method << ": " << err->message;
        g_variant_unref(r);
    };
    struct Case {
        const char* what;
        std::optional<json> meta;  // none: nothing loaded
        const char* method;
        std::int64_t value;        // the offset or position, in microseconds
    };
    const json station = {{"title", "Loop FM"}, {"track_path", "http://127.0.0.1:9/live"}};
    const Case cases[] = {
        {"nothing loaded, seek", std::nullopt, "Seek", 5'000'000},
        {"nothing loaded, set position", std::nullopt, "SetPosition", 0},
        {"a station, seek on", std::optional<json>(station), "Seek", 10'000'000},
        {"a station, seek back past its start", std::optional<json>(station), "Seek", -60'000'000},
        {"a station, set position", std::optional<json>(station), "SetPosition", 5'000'000},
        // A station added by hand keeps its address as typed, scheme in capitals too.
        {"a station typed in capitals, seek on",
         std::optional<json>({{"title", "Loop FM"}, {"track_path", "HTTP://127.0.0.1:9/live"}}), "Seek", 10'000'000},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(test::invoke(app_, "media_controls_set_metadata", json{{"meta", c.meta.value_or(json::object())}}).ok);
        ASSERT_TRUE(
            test::invoke(app_, "media_controls_set_playback", json{{"state", "playing"}, {"positionSeconds", 30}}).ok);
        GVariant* can_seek = property("CanSeek");
        ASSERT_TRUE(can_seek);
        EXPECT_FALSE(g_variant_get_boolean(can_seek)) << c.what;
        g_variant_unref(can_seek);
        const std::size_t before = app_.events().size();
        if (std::string_view(c.method) == "Seek")
            request(c.method, g_variant_new("(x)", static_cast<gint64>(c.value)));
        else
            request(c.method, g_variant_new("(ox)", current_track_id().c_str(), static_cast<gint64>(c.value)));
        // The bus thread takes requests in order: once Play's event is there, a seek's
        // would have come before it.
        request("Play", nullptr);
        ASSERT_TRUE(test::wait_until([&] { return app_.events().size() > before; })) << c.what;
        const auto events = app_.events();
        ASSERT_EQ(events.size(), before + 1) << c.what << ": " << events.back().name;
        EXPECT_EQ(events.back().name, "media-controls:play") << c.what;
    }
}

// Introspection tells generic clients which properties announce their changes: Position
// and CanControl do not, so a client has to ask for them instead of trusting a cache.
TEST_F(MprisTest, IntrospectionSaysWhichPropertiesAnnounceChanges) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(client_, name_.c_str(), kPath, "org.freedesktop.DBus.Introspectable",
                                              "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                              5000, nullptr, &err);
    ASSERT_TRUE(r) << err->message;
    const char* xml = nullptr;
    g_variant_get(r, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &err);
    g_variant_unref(r);
    ASSERT_TRUE(node) << err->message;
    GDBusInterfaceInfo* player = g_dbus_node_info_lookup_interface(node, kPlayer);
    ASSERT_TRUE(player);
    for (const auto& [name, emits] : {std::pair{"Position", "false"}, {"CanControl", "false"}, {"Metadata", ""},
                                      {"PlaybackStatus", ""}, {"Volume", ""}}) {
        GDBusPropertyInfo* p = g_dbus_interface_info_lookup_property(player, name);
        ASSERT_TRUE(p) << name;
        // No annotation is the bus's default: changes are announced.
        const char* said = g_dbus_annotation_info_lookup(p->annotations, "org.freedesktop.DBus.Property.EmitsChangedSignal");
        EXPECT_STREQ(said ? said : "", emits) << name;
    }
    g_dbus_node_info_unref(node);
}

// The cover of a track reaches the overlay after its text, from the art worker. Another
// track that comes in while that worker waits for the controls is what the overlay shows:
// the older cover does not bring its track back. The worker is caught waiting on the
// controls' lock, where the newer track's metadata goes in before it.
TEST_F(MprisTest, ANewerTrackKeepsTheOverlayFromAnOlderCover) {
    test::TempDir dir;
    test::EnvGuard cache("XDG_CACHE_HOME", (dir / "cache").c_str());
    const auto png = dir / "red.png";
    const auto track = dir / "a.mp3";
    ASSERT_TRUE(test::write_mp3_with_cover(track, png));
    auto title = [&] {
        GVariant* meta = property("Metadata");
        const char* t = nullptr;
        std::string out = meta && g_variant_lookup(meta, "xesam:title", "&s", &t) ? t : "";
        if (meta) g_variant_unref(meta);
        return out;
    };

    ASSERT_TRUE(test::invoke(app_, "media_controls_set_metadata",
                             json{{"meta", {{"title", "Older"}, {"track_path", track.string()}}}})
                    .ok);
    {
        std::unique_lock lock(handle_->mutex);
        // glibc marks a mutex that someone waits for with 2.
        ASSERT_TRUE(test::wait_until([&] { return handle_->mutex.native_handle()->__data.__lock == 2; }));
        // What the command does for the newer track, under the lock it holds.
        platform::MediaMetadata newer;
        newer.title = "Newer";
        newer.item = audio::next_now_playing_generation();
        handle_->controls->set_metadata(newer);
    }
    // The worker takes one work item after another: once a later one is done, the older
    // cover's has been dealt with.
    std::promise<void> later;
    audio::post_now_playing_art(track.string(), audio::now_playing_generation(),
                                [&](const audio::NowPlayingCover&) { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(test::kPatience), std::future_status::ready);
    EXPECT_EQ(title(), "Newer");
}

namespace {

// Whether `name` has an owner on the bus of `client`.
bool name_has_owner(GDBusConnection* client, const std::string& name) {
    GVariant* r = g_dbus_connection_call_sync(client, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
}

GDBusConnection* bus_client(const std::string& address) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
}

}  // namespace

// The session bus started anew under the running player (its service restarted, a desktop
// that crashed and came back): the media keys and the overlay find the player there again,
// with what it played, instead of losing it until the program is restarted.
TEST(MprisBusRestart, ThePlayerComesBackOnABusStartedAgain) {
    test::TempDir dir;
    const std::string socket = (dir / "bus").string();
    const std::string address = "unix:path=" + socket;
    const std::vector<std::string> argv{"dbus-daemon", "--session", "--nofork", "--address=" + address,
                                        "--print-address=1"};
    std::optional<test::ChildProcess> bus(std::in_place, argv);
    ASSERT_TRUE(bus->read_line(10000)) << bus->err();
    test::EnvGuard env("DBUS_SESSION_BUS_ADDRESS", address.c_str());
    test::TestApp app;
    shell::start_media_controls(app);
    auto handle = app.state().get<shell::MediaControlsHandle>();
    ASSERT_TRUE(handle && handle->controls);
    const std::string name = handle->controls->owned_name();
    ASSERT_TRUE(test::invoke(app, "media_controls_set_metadata", json{{"meta", {{"title", "Elf"}}}}).ok);
    ASSERT_TRUE(test::invoke(app, "media_controls_set_playback", json{{"state", "playing"}, {"positionSeconds", 40}}).ok);

    bus->signal(SIGTERM);
    ASSERT_TRUE(bus->wait(10000));
    bus.reset();
    // Reports while no bus is there are taken, and shown once one is.
    for (const auto& [command, args] :
         {std::pair{"media_controls_set_metadata", json{{"meta", {{"title", "Zwölf\nUhr"}}}}},
          {"media_controls_set_playback", json{{"state", "paused"}, {"positionSeconds", 42}}}}) {
        auto r = test::invoke(app, command, std::optional<json>(args));
        EXPECT_TRUE(r.ok) << command << ": " << r.text;
    }
    std::filesystem::remove(socket);
    bus.emplace(argv);
    ASSERT_TRUE(bus->read_line(10000)) << bus->err();
    GDBusConnection* client = bus_client(address);
    ASSERT_TRUE(client);
    EXPECT_TRUE(test::wait_until([&] { return name_has_owner(client, name); })) << "the player never came back";

    auto get = [&](const char* property) { return player_property(client, name, property); };
    GVariant* status = get("PlaybackStatus");
    ASSERT_TRUE(status);
    EXPECT_STREQ(g_variant_get_string(status, nullptr), "Paused");
    g_variant_unref(status);
    GVariant* position = get("Position");
    ASSERT_TRUE(position);
    EXPECT_EQ(g_variant_get_int64(position), 42'000'000);
    g_variant_unref(position);
    GVariant* meta = get("Metadata");
    ASSERT_TRUE(meta);
    const char* title = nullptr;
    EXPECT_TRUE(g_variant_lookup(meta, "xesam:title", "&s", &title));
    EXPECT_STREQ(title ? title : "", "Zwölf\nUhr");
    g_variant_unref(meta);

    // Reports go on being taken, and a key on the new bus reaches the windows.
    EXPECT_TRUE(test::invoke(app, "media_controls_set_playback", json{{"state", "playing"}, {"positionSeconds", 43}}).ok);
    GVariant* r = g_dbus_connection_call_sync(client, name.c_str(), kPath, kPlayer, "Next", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    EXPECT_TRUE(r);
    if (r) g_variant_unref(r);
    EXPECT_TRUE(app.wait_event("media-controls:next", 20000));
    g_object_unref(client);
}
