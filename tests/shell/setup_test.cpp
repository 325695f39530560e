// The setup in-process, on a database folder of its own: what it registers, the "start"
// row, and the stored player settings it hands over.
#include <gtest/gtest.h>

#include <thread>

#include "audio/controller.hpp"
#include "audio/sleep_timer.hpp"
#include "library/library_database.hpp"
#include "settings/db_dir.hpp"
#include "settings/settings_database.hpp"
#include "shell/exit_flag.hpp"
#include "shell/fake_windows.hpp"
#include "shell/media_controls.hpp"
#include "shell/setup.hpp"
#include "stats/fingerprint_job.hpp"
#include "stats/stats_database.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;

TEST(Setup, RegistersTheStoresAndHandsOverPlayerSettings) {
    struct Case {
        const char* crossfade;
        const char* device;
        double want_crossfade;
    };
    for (const Case& c : {Case{" 4.5 ", "   ", 4.5}, Case{"30", "", 12.0}, Case{"soon", "", 0.0}}) {
        test::TempDir dir;
        test::EnvGuard data("MAVELIN_DATA_DIR", (dir / "db").c_str());
        test::EnvGuard config("XDG_CONFIG_HOME", (dir / "config").c_str());
        test::EnvGuard cache("XDG_CACHE_HOME", (dir / "cache").c_str());
        test::EnvGuard runtime("XDG_RUNTIME_DIR", dir.runtime_dir().c_str());
        test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str());
        {
            auto s = settings::SettingsDatabase::open(dir / "db");
            s.set("library.fingerprint_auto", "false");
            s.set("audio.crossfade_secs", c.crossfade);
            s.set("audio.output_device", c.device);
        }
        test::FakeWindows windows;
        windows.tray_available = false;
        shell::ShellApp app(windows);
        auto controller = std::make_shared<audio::AudioController>();
        app.state().manage(controller);

        shell::setup(app);

        auto& st = app.state();
        ASSERT_TRUE(st.get<settings::SharedDbDir>());
        EXPECT_EQ(st.get<settings::SharedDbDir>()->path, dir / "db");
        ASSERT_TRUE(st.get<settings::DbOrigin>());
        EXPECT_EQ(st.get<settings::DbOrigin>()->source, "env");
        EXPECT_TRUE(st.get<stats::StatsDatabase>());
        EXPECT_TRUE(st.get<settings::SettingsDatabase>());
        EXPECT_TRUE(st.get<library::LibraryDatabase>());
        EXPECT_TRUE(st.get<stats::FingerprintJob>());
        EXPECT_TRUE(st.get<audio::SleepTimer>());
        // No session bus here: the handle holds no controls.
        ASSERT_TRUE(st.get<shell::MediaControlsHandle>());
        EXPECT_FALSE(st.get<shell::MediaControlsHandle>()->controls);
        auto exit_flag = st.get<shell::ExitFlag>();
        ASSERT_TRUE(exit_flag);
        EXPECT_FALSE(exit_flag->is_set());
        EXPECT_DOUBLE_EQ(controller->crossfade_secs(), c.want_crossfade) << c.crossfade;

        auto starts = st.get<stats::StatsDatabase>()->locked([](sqlite::Connection& conn) {
            return conn.query_int("SELECT COUNT(*) FROM app_focus_events WHERE event_type = 'start'");
        });
        EXPECT_EQ(starts, 1);

        // The forwarder and the visualizer end within one tick of the flag.
        exit_flag->set();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
}
