// The media controls on a private session bus: bus requests become window events, the
// commands publish the state, and a bus that cannot be reached disables only the keys.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <thread>

#include "platform/mpris.hpp"
#include "shell/media_controls.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;

namespace {

constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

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
    GVariant* property(const char* name) {
        GVariant* r = g_dbus_connection_call_sync(client_, name_.c_str(), kPath, "org.freedesktop.DBus.Properties",
                                                  "Get", g_variant_new("(ss)", kPlayer, name), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return nullptr;
        GVariant* inner = nullptr;
        g_variant_get(r, "(v)", &inner);
        g_variant_unref(r);
        return inner;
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
        // Whatever step the desktop asks for, a seek key moves 5 s.
        {kPlayer, "Seek", g_variant_new("(x)", G_GINT64_CONSTANT(30000000)), "media-controls:seek-by", 5.0},
        {kPlayer, "Seek", g_variant_new("(x)", G_GINT64_CONSTANT(-1)), "media-controls:seek-by", -5.0},
        {kPlayer, "SetPosition", g_variant_new("(ox)", "/com/mavelin/v9/CurrentTrack", G_GINT64_CONSTANT(12500000)),
         "media-controls:set-position", 12.5},
    };
    for (auto& c : cases) {
        std::size_t before = app_.events().size();
        call(c.iface, c.method, c.args);
        // The reply is sent before the event; give the bus thread a moment.
        for (int i = 0; i < 100 && app_.events().size() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    ASSERT_TRUE(app_.wait_event("media-controls:set-volume", 2000));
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
    EXPECT_FALSE(app.state().get<shell::MediaControlsHandle>());
    auto a = test::invoke(app, "media_controls_set_playback", json{{"state", "playing"}});
    EXPECT_EQ(a.error(),
              "state not managed for field `handle` on command `media_controls_set_playback`. You must call `.manage()` "
              "before using this command");
    // Commands that need no media controls still answer.
    EXPECT_TRUE(test::invoke(app, "storage_status").ok);
}
