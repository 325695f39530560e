// The setup in-process, on a database folder of its own: what it registers, the "start"
// row, and the stored player settings it hands over.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "audio/controller.hpp"
#include "audio/sleep_timer.hpp"
#include "integrations/lastfm_client.hpp"
#include "integrations/listenbrainz_client.hpp"
#include "library/library_database.hpp"
#include "peers/peer_records.hpp"
#include "platform/secret_store.hpp"
#include "settings/db_dir.hpp"
#include "settings/settings_database.hpp"
#include "shell/exit_flag.hpp"
#include "shell/fake_windows.hpp"
#include "shell/media_controls.hpp"
#include "shell/setup.hpp"
#include "library/fingerprint_job.hpp"
#include "settings/backup_snapshot.hpp"
#include "settings/db_fixtures.hpp"
#include "stats/stats_database.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;

namespace {

// The set-up's folders all inside `dir`, and no session bus.
struct OwnFolders {
    explicit OwnFolders(const test::TempDir& dir)
        : data("MAVELIN_DATA_DIR", (dir / "db").c_str()),
          config("XDG_CONFIG_HOME", (dir / "config").c_str()),
          cache("XDG_CACHE_HOME", (dir / "cache").c_str()),
          runtime("XDG_RUNTIME_DIR", dir.runtime_dir().c_str()),
          bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str()) {}
    test::EnvGuard data, config, cache, runtime, bus;
};

// Sets the stop flag and waits until the player-event forwarder and the visualizer, which
// reach the app from their own threads, have ended: the app must outlive them. Each holds
// the flag while it runs; once the app's registry and `flag` are its only holders, both
// have let go of the app.
void stop_the_player_loops(const std::shared_ptr<shell::ExitFlag>& flag) {
    flag->set();
    EXPECT_TRUE(test::wait_until([&] { return flag.use_count() == 2; }, test::kProgramPatience)) << flag.use_count() << " holders";
}

}  // namespace

TEST(Setup, RegistersTheStoresAndHandsOverPlayerSettings) {
    struct Case {
        const char* crossfade;
        const char* device;
        double want_crossfade;
    };
    for (const Case& c : {Case{" 4.5 ", "   ", 4.5}, Case{"30", "", 12.0}, Case{"soon", "", 0.0}, Case{"+4", "", 4.0}, Case{"inf", "", 0.0}}) {
        test::TempDir dir;
        OwnFolders folders(dir);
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
        EXPECT_TRUE(st.get<library::FingerprintJob>());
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

        stop_the_player_loops(exit_flag);
    }
}

// "Automatisch nach dem Start" switched off in the first seconds after the start: the pass
// that starts by itself after the delay follows the setting as it is then, not as it was
// read at the start. Left on, the pass runs (here over nothing).
TEST(Setup, ThePassAfterTheStartFollowsTheFingerprintSettingAsItIsWhenTheDelayEnds) {
    for (const bool switched_off : {true, false}) {
        SCOPED_TRACE(switched_off ? "switched off after the start" : "left on");
        test::TempDir dir;
        OwnFolders folders(dir);
        test::FakeWindows windows;
        windows.tray_available = false;
        shell::ShellApp app(windows);
        app.state().manage(std::make_shared<audio::AudioController>());
        shell::setup(app);
        auto flag = app.state().get<shell::ExitFlag>();
        auto job = app.state().get<library::FingerprintJob>();
        ASSERT_TRUE(flag && job);
        // The thread that waits to start the pass holds the stop flag until it has started
        // it or not; the player loops hold it until the flag is set. (Left on, the pass it
        // starts may take the flag in turn, so there the pass's own events are waited for.)
        const long holders = flag.use_count();
        if (switched_off) app.state().get<settings::SettingsDatabase>()->set("library.fingerprint_auto", "false");
        auto pass_events = [&] {
            std::lock_guard lock(windows.mutex);
            std::vector<std::string> seen;
            for (const auto& line : windows.log)
                if (line.starts_with("fingerprint:progress ")) seen.push_back(line);
            return seen;
        };
        if (switched_off) {
            EXPECT_TRUE(test::wait_until([&] { return flag.use_count() < holders; }, test::kProgramPatience));
            EXPECT_FALSE(job->status().running);
            EXPECT_TRUE(pass_events().empty());
        } else {
            EXPECT_TRUE(test::wait_until(
                [&] {
                    const auto seen = pass_events();
                    return !seen.empty() && seen.back().find("\"running\":false") != std::string::npos;
                },
                test::kProgramPatience));
        }
        stop_the_player_loops(flag);
    }
}

// A staged import that passed every check and still fails the store's opening (here an
// object of a later version's name that is a view) must not stop the start: it is moved
// aside, the previous store comes back, and the record of the start says so.
TEST(Setup, AnImportThatFailsToOpenIsMovedAsideAndThePreviousStoreOpens) {
    test::TempDir dir;
    OwnFolders folders(dir);
    {
        auto db = stats::create_stats_database(dir / "db", {.start_maintenance = false, .build_query_structures = false});
        db->locked([](sqlite::Connection& c) { c.exec("INSERT INTO track_stats (path) VALUES ('/m/a'), ('/m/b')"); });
        settings::SettingsDatabase::open(dir / "db").set("library.fingerprint_auto", "false");
    }
    {
        auto c = sqlite::Connection::open((dir / "db" / "stats.db.import-pending").string(), {.pragmas = false});
        c.exec("CREATE TABLE track_stats (path TEXT PRIMARY KEY, title TEXT, artist TEXT, album TEXT, "
               "play_count INTEGER DEFAULT 0, skip_count INTEGER DEFAULT 0, complete_count INTEGER DEFAULT 0, "
               "total_play_time REAL DEFAULT 0.0, duration REAL DEFAULT 0.0, first_played TEXT, last_played TEXT, "
               "rating INTEGER DEFAULT 0);"
               "INSERT INTO track_stats (path) VALUES ('/imported');"
               // A table where the opening makes one of its indexes.
               "CREATE TABLE idx_events_path (x)");
    }
    test::FakeWindows windows;
    windows.tray_available = false;
    shell::ShellApp app(windows);
    app.state().manage(std::make_shared<audio::AudioController>());

    ASSERT_NO_THROW(shell::setup(app));

    auto origin = app.state().get<settings::DbOrigin>();
    ASSERT_TRUE(origin);
    EXPECT_FALSE(origin->imported);
    EXPECT_EQ(origin->track_count, 2u);
    ASSERT_EQ(origin->set_aside.size(), 1u);
    EXPECT_NE(origin->set_aside[0].find("Die importierte stats.db ließ sich nicht öffnen (Failed to create stats database: "),
              std::string::npos)
        << origin->set_aside[0];
    EXPECT_NE(origin->set_aside[0].find("liegt jetzt unter " + (dir / "db" / "stats.db.unusable-").string()),
              std::string::npos);
    EXPECT_NE(origin->set_aside[0].find(". Die vorherige Datenbank ist zurück."), std::string::npos);
    std::size_t unusable = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / "db")) {
        const auto name = e.path().filename().string();
        if (name.starts_with("stats.db.unusable-") && !name.ends_with("-wal") && !name.ends_with("-shm")) ++unusable;
        EXPECT_FALSE(name.starts_with("stats.db.replaced-")) << name;
    }
    EXPECT_EQ(unusable, 1u);

    stop_the_player_loops(app.state().get<shell::ExitFlag>());
}

namespace {

// The paired device "dev-b", this device some way into its feed.
peers::PeerRecord device_b() {
    peers::PeerRecord record;
    record.device_id = "dev-b";
    record.name = "B";
    record.platform = "linux";
    record.incoming_hash = peers::sha256_hex("unused");
    record.paired_at = "2026-01-01T00:00:00+00:00";
    record.cursor_in = 40;
    record.feed_in = "feed-of-b";
    return record;
}

// This device ("dev-a") paired with "dev-b", each some way into the other's feed, and an
// export of this device's statistics from an earlier day staged for import at the next start.
void stage_import_of_a_paired_device(const test::TempDir& dir) {
    {
        auto s = settings::SettingsDatabase::open(dir / "db");
        s.set("library.fingerprint_auto", "false");
        s.set(settings::kDeviceIdKey, "dev-a");
        auto record = device_b();
        record.cursor_out = 30;
        record.feed_out = "feed-of-a";
        ASSERT_TRUE(peers::upsert_peer_record(s, record));
    }
    {
        auto db = stats::create_stats_database(dir / "export", {.start_maintenance = false, .build_query_structures = false});
        db->locked([](sqlite::Connection& c) {
            c.exec("INSERT INTO track_stats (path) VALUES ('/m/a');"
                   "INSERT OR REPLACE INTO sync_meta (key, value) VALUES ('feed_id:dev-a', 'feed-of-a'), ('seq', '30')");
        });
    }
    std::filesystem::copy_file(dir / "export" / "stats.db", dir / "db" / "stats.db.import-pending");
}

// The store's feed started anew, and the paired device's feeds are read again from the start.
void expect_feeds_renewed(shell::ShellApp& app) {
    EXPECT_EQ(app.state().get<stats::StatsDatabase>()->locked([](sqlite::Connection& c) {
        return c.query_int("SELECT COUNT(*) FROM sync_meta WHERE value = 'feed-of-a'").value_or(-1);
    }),
              0);
    const auto peers = peers::load_peers(*app.state().get<settings::SettingsDatabase>());
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].cursor_in, 0);
    EXPECT_EQ(peers[0].feed_in, "");
    EXPECT_EQ(peers[0].feed_out, "");
}

}  // namespace

// An imported store (an export of this device put back) carries the feed position of its
// day: the paired devices read further on in it, and this device further on in theirs. Its
// feed starts anew and every paired device's feed is read again from the start.
TEST(Setup, AnImportedStoreStartsItsFeedAnewAndReadsThePairedDevicesAgain) {
    test::TempDir dir;
    OwnFolders folders(dir);
    ASSERT_NO_FATAL_FAILURE(stage_import_of_a_paired_device(dir));
    test::FakeWindows windows;
    windows.tray_available = false;
    shell::ShellApp app(windows);
    app.state().manage(std::make_shared<audio::AudioController>());

    ASSERT_NO_THROW(shell::setup(app));

    ASSERT_TRUE(app.state().get<settings::DbOrigin>()->imported);
    expect_feeds_renewed(app);

    stop_the_player_loops(app.state().get<shell::ExitFlag>());
}

// The import is put into place first thing at a start, and the feeds are renewed only once
// the store is open, which on an older store takes its migrations. A start that ends in
// between (killed, crashed) must leave that owed to the next one, which no longer sees an
// import: else the paired devices never send again what the put-back copy lacks.
TEST(Setup, AStartEndedRightAfterAnImportLeavesTheFeedsToTheNextStart) {
    test::TempDir dir;
    OwnFolders folders(dir);
    ASSERT_NO_FATAL_FAILURE(stage_import_of_a_paired_device(dir));
    // The start that ends before its stores open gets no further than its preparation.
    ASSERT_TRUE(settings::prepare_databases(dir / "config", settings::data_dir_override(), {}).imported);

    test::FakeWindows windows;
    windows.tray_available = false;
    shell::ShellApp app(windows);
    app.state().manage(std::make_shared<audio::AudioController>());
    ASSERT_NO_THROW(shell::setup(app));

    EXPECT_FALSE(app.state().get<settings::DbOrigin>()->imported);
    expect_feeds_renewed(app);
    stop_the_player_loops(app.state().get<shell::ExitFlag>());

    // Done once: a later start leaves the positions the devices have reached since.
    {
        auto s = settings::SettingsDatabase::open(dir / "db");
        auto again = peers::load_peers(s);
        again[0].cursor_in = 7;
        again[0].feed_in = "feed-of-b";
        ASSERT_TRUE(peers::upsert_peer_record(s, again[0]));
    }
    shell::ShellApp later(windows);
    later.state().manage(std::make_shared<audio::AudioController>());
    ASSERT_NO_THROW(shell::setup(later));
    EXPECT_EQ(peers::load_peers(*later.state().get<settings::SettingsDatabase>())[0].cursor_in, 7);
    stop_the_player_loops(later.state().get<shell::ExitFlag>());
}

// A store cut short (a full disk, a copy that stopped halfway) reads as malformed: the start
// goes on with a new store, the damaged file is kept beside it byte for byte, and the record
// the window reads names it and where it went.
TEST(Setup, AStoreCutToHalfIsSetAsideAndANewOneOpens) {
    struct Case {
        const char* name;
        void (*fill)(const std::filesystem::path& folder);
    };
    const Case cases[] = {
        {"settings.db",
         [](const std::filesystem::path& folder) {
             auto s = settings::SettingsDatabase::open(folder);
             for (int i = 0; i < 400; ++i) s.set("test.key" + std::to_string(i), std::string(200, 'v'));
         }},
        {"stats.db",
         [](const std::filesystem::path& folder) {
             auto db = stats::create_stats_database(folder, {.start_maintenance = false});
             db->locked([](sqlite::Connection& c) {
                 c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                        "INSERT INTO track_stats (path, title) SELECT '/m/' || i || '.flac', printf('%.200c', 't') FROM n");
             });
         }},
        {"library.db",
         [](const std::filesystem::path& folder) {
             auto lib = library::open_library_db(folder);
             (void)lib;
             sqlite::Connection::open((folder / "library.db").string())
                 .exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                       "INSERT INTO library_tracks (path, title, file_size, date_added, date_modified) "
                       "SELECT '/m/' || i || '.flac', printf('%.200c', 't'), 1, '', '' FROM n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        OwnFolders folders(dir);
        const auto folder = dir / "db";
        c.fill(folder);
        const auto file = folder / c.name;
        ASSERT_FALSE(std::filesystem::exists(std::filesystem::path(file.string() + "-wal")));
        std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
        const auto cut = test::read_file(file);

        test::FakeWindows windows;
        windows.tray_available = false;
        shell::ShellApp app(windows);
        app.state().manage(std::make_shared<audio::AudioController>());
        ASSERT_NO_THROW(shell::setup(app));

        auto origin = app.state().get<settings::DbOrigin>();
        ASSERT_TRUE(origin);
        ASSERT_EQ(origin->set_aside.size(), 1u);
        const auto& line = origin->set_aside[0];
        EXPECT_TRUE(line.starts_with(std::string(c.name) + " ist beschädigt (")) << line;
        EXPECT_NE(line.find("malformed"), std::string::npos) << line;
        std::optional<std::filesystem::path> kept;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            const auto n = e.path().filename().string();
            if (n.starts_with(std::string(c.name) + ".damaged-") && !n.ends_with("-wal") && !n.ends_with("-shm"))
                kept = e.path();
            EXPECT_FALSE(n.starts_with("stats.db.backup-v")) << n;
        }
        ASSERT_TRUE(kept);
        EXPECT_NE(line.find(kept->string()), std::string::npos) << line;
        EXPECT_EQ(test::read_file(*kept), cut);
        EXPECT_TRUE(app.state().get<settings::SettingsDatabase>());
        EXPECT_TRUE(app.state().get<library::LibraryDatabase>());

        stop_the_player_loops(app.state().get<shell::ExitFlag>());
    }
}

namespace {

// The set-up's folders inside `dir` with the program's own database folder, the one whose
// system backup brings the snapshots along.
struct DefaultFolders {
    explicit DefaultFolders(const test::TempDir& dir)
        : db(dir / "config" / "com.mavelin.v9"),
          data("MAVELIN_DATA_DIR", nullptr),
          config("XDG_CONFIG_HOME", (dir / "config").c_str()),
          cache("XDG_CACHE_HOME", (dir / "cache").c_str()),
          runtime("XDG_RUNTIME_DIR", dir.runtime_dir().c_str()),
          bus("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str()) {}
    std::filesystem::path db;
    test::EnvGuard data, config, cache, runtime, bus;
};

// A statistics store with three plays of one track among enough others that cutting the
// file in half takes pages the opening reads.
void store_with_plays(const std::filesystem::path& folder) {
    auto db = stats::create_stats_database(folder, {.start_maintenance = false});
    db->locked([](sqlite::Connection& c) {
        c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
               "INSERT INTO track_stats (path, title) SELECT '/m/' || i || '.flac', printf('%.200c', 't') FROM n;"
               "UPDATE track_stats SET play_count = 3 WHERE path = '/m/1.flac';"
               "INSERT INTO play_sessions (path, started_at, ended_at, played_duration) VALUES "
               "('/m/1.flac', '2026-05-01T10:00:00+00:00', '2026-05-01T10:03:00+00:00', 180.0),"
               "('/m/1.flac', '2026-05-02T10:00:00+00:00', '2026-05-02T10:03:00+00:00', 180.0),"
               "('/m/1.flac', '2026-05-03T10:00:00+00:00', '2026-05-03T10:03:00+00:00', 180.0)");
    });
}

void overwrite(const std::filesystem::path& file, std::size_t offset, std::size_t n) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(offset));
    const std::string zeros(n, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(n));
    ASSERT_TRUE(f.good());
}

}  // namespace

namespace {

// The files directly inside `folder` whose names start with `prefix`, without their side files.
std::vector<std::filesystem::path> kept_files(const std::filesystem::path& folder, const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    if (!std::filesystem::is_directory(folder)) return out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const auto n = e.path().filename().string();
        if (n.starts_with(prefix) && !n.ends_with("-wal") && !n.ends_with("-shm") && !n.ends_with("-journal"))
            out.push_back(e.path());
    }
    return out;
}

enum class Snapshot { good, none, damaged };

// The snapshot of a store made in `made` under `name`, as the folder's backup brings it.
void place_snapshot(const std::filesystem::path& snapshot, const std::string& made, Snapshot kind) {
    std::filesystem::create_directories(snapshot.parent_path());
    if (kind == Snapshot::good) test::write_file(snapshot, test::dbfix::gzip(made));
    if (kind == Snapshot::damaged) test::write_file(snapshot, test::dbfix::gzip(made.substr(0, made.size() / 2)));
}

}  // namespace

// A store damaged on the disk beside the snapshot that came with the folder's backup: the
// user's plays come back from the snapshot instead of a new, empty store, the damaged file
// stays beside it byte for byte, and the record says the statistics were restored. Without
// a good snapshot the start goes on with a new store, and a damaged snapshot never takes
// the store's name. A store of no bytes (a crash or a full disk while it was first written)
// holds nothing: it is the missing store it is, set aside only for a snapshot to take its
// place. A folder chosen by the environment is not the one whose backup brought the snapshot.
TEST(Setup, ADamagedStoreIsReplacedByTheBackupSnapshotWhenOneIsGood) {
    using Damage = void (*)(const std::filesystem::path& file);
    const Damage cut_to_half = [](const std::filesystem::path& f) {
        std::filesystem::resize_file(f, std::filesystem::file_size(f) / 2);
    };
    const Damage zeroed_header = [](const std::filesystem::path& f) { overwrite(f, 0, 4096); };
    // The schema's page behind the file's header: the opening reads it first.
    const Damage bad_page = [](const std::filesystem::path& f) { overwrite(f, 100, 4096 - 100); };
    const Damage no_bytes = [](const std::filesystem::path& f) { std::filesystem::resize_file(f, 0); };
    struct Case {
        const char* name;
        Damage damage;
        Snapshot snapshot;
        bool chosen_by_environment = false;
    };
    const Case cases[] = {
        {"cut short, good snapshot", cut_to_half, Snapshot::good},
        {"zeros over the header, good snapshot", zeroed_header, Snapshot::good},
        {"zeros over the schema page, good snapshot", bad_page, Snapshot::good},
        {"cut short, no snapshot", cut_to_half, Snapshot::none},
        {"cut short, damaged snapshot", cut_to_half, Snapshot::damaged},
        {"no bytes, good snapshot", no_bytes, Snapshot::good},
        {"no bytes, no snapshot", no_bytes, Snapshot::none},
        {"no bytes, damaged snapshot", no_bytes, Snapshot::damaged},
        {"no bytes, good snapshot, folder chosen by the environment", no_bytes, Snapshot::good, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        DefaultFolders folders(dir);
        const auto& folder = folders.db;
        std::optional<test::EnvGuard> chosen;
        if (c.chosen_by_environment) chosen.emplace("MAVELIN_DATA_DIR", folder.c_str());
        store_with_plays(dir / "made");
        const auto made = test::dbfix::file_bytes_of_db(dir / "made" / "stats.db");
        const auto snapshot = folder / std::string(settings::kStatsSnapshot);
        place_snapshot(snapshot, made, c.snapshot);
        test::write_file(folder / "stats.db", made);
        c.damage(folder / "stats.db");
        const auto damaged = test::read_file(folder / "stats.db");
        {
            auto s = settings::SettingsDatabase::open(folder);
            s.set("library.fingerprint_auto", "false");
            ASSERT_TRUE(peers::upsert_peer_record(s, device_b()));
        }

        test::FakeWindows windows;
        windows.tray_available = false;
        shell::ShellApp app(windows);
        app.state().manage(std::make_shared<audio::AudioController>());
        ASSERT_NO_THROW(shell::setup(app));

        const bool restored = c.snapshot == Snapshot::good && !c.chosen_by_environment;
        // A store of no bytes opens as it always has where no snapshot is to take its place.
        const bool set_aside = c.damage != no_bytes || (c.snapshot != Snapshot::none && !c.chosen_by_environment);
        auto origin = app.state().get<settings::DbOrigin>();
        ASSERT_TRUE(origin);
        EXPECT_EQ(origin->source, restored ? "restored" : c.chosen_by_environment ? "env" : "own");
        EXPECT_EQ(origin->track_count, restored ? 3000u : 0u);
        const auto count = [&](const char* sql) {
            return app.state().get<stats::StatsDatabase>()->locked(
                [&](sqlite::Connection& conn) { return conn.query_int(sql).value_or(-1); });
        };
        EXPECT_EQ(count("SELECT COUNT(*) FROM play_sessions WHERE path = '/m/1.flac'"), restored ? 3 : 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM app_focus_events WHERE event_type = 'start'"), 1);

        const auto kept = kept_files(folder, "stats.db.damaged-");
        const auto refused = kept_files(snapshot.parent_path(), "stats-snapshot.db.gz.refused-");
        if (!set_aside) {
            EXPECT_TRUE(kept.empty());
            EXPECT_TRUE(origin->set_aside.empty()) << origin->set_aside[0];
        } else {
            ASSERT_EQ(kept.size(), 1u);
            EXPECT_EQ(test::read_file(kept[0]), damaged);
            ASSERT_EQ(origin->set_aside.size(), c.snapshot == Snapshot::damaged ? 2u : 1u);
            const auto& line = origin->set_aside[0];
            EXPECT_TRUE(line.starts_with("stats.db ist beschädigt (")) << line;
            EXPECT_NE(line.find(kept[0].string()), std::string::npos) << line;
            EXPECT_TRUE(line.ends_with(restored ? "; an ihre Stelle tritt stats.db aus der Android-Sicherung."
                                                : "; begonnen wird mit einer neuen stats.db."))
                << line;
            if (c.snapshot == Snapshot::damaged) {
                EXPECT_TRUE(origin->set_aside[1].starts_with(
                    "Die Statistik aus der Android-Sicherung wurde nicht wiederhergestellt ("))
                    << origin->set_aside[1];
            }
        }
        EXPECT_EQ(refused.size(), set_aside && c.snapshot == Snapshot::damaged ? 1u : 0u);
        if (restored) {
            EXPECT_EQ(test::read_file(snapshot), test::dbfix::gzip(made));
        }
        // The copy stands where the paired device's feed has moved on since: that feed is
        // read again from the start, and nothing is left owing to the next start.
        const auto peers = peers::load_peers(*app.state().get<settings::SettingsDatabase>());
        ASSERT_EQ(peers.size(), 1u);
        EXPECT_EQ(peers[0].cursor_in, restored ? 0 : 40);
        EXPECT_FALSE(settings::feed_restart_owed(folder));

        stop_the_player_loops(app.state().get<shell::ExitFlag>());
    }
}

// Damaged settings beside the settings snapshot that came with the folder's backup: the
// user's settings come back from it (the device's own keys left out, as at every restore of
// it) instead of the defaults, the damaged file kept beside them byte for byte.
TEST(Setup, DamagedSettingsAreReplacedByTheBackupSnapshotWhenOneIsGood) {
    struct Case {
        const char* name;
        Snapshot snapshot;
        bool chosen_by_environment;
        // A file of no bytes (a crash while it was first written) is no store either.
        bool no_bytes = false;
    };
    const Case cases[] = {
        {"good snapshot", Snapshot::good, false},
        {"no snapshot", Snapshot::none, false},
        {"damaged snapshot", Snapshot::damaged, false},
        {"good snapshot, folder chosen by the environment", Snapshot::good, true},
        {"no bytes, good snapshot", Snapshot::good, false, true},
        {"no bytes, no snapshot", Snapshot::none, false, true},
        {"no bytes, damaged snapshot", Snapshot::damaged, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        DefaultFolders folders(dir);
        const auto& folder = folders.db;
        std::optional<test::EnvGuard> chosen;
        if (c.chosen_by_environment) chosen.emplace("MAVELIN_DATA_DIR", folder.c_str());
        {
            auto s = settings::SettingsDatabase::open(dir / "made");
            s.set("library.fingerprint_auto", "false");
            s.set("test.chosen", "by the user");
            s.set(settings::kDeviceIdKey, "device-of-the-snapshot");
        }
        const auto made = test::dbfix::file_bytes_of_db(dir / "made" / "settings.db");
        const auto snapshot = folder / std::string(settings::kSettingsSnapshot);
        place_snapshot(snapshot, made, c.snapshot);
        store_with_plays(folder);
        test::write_file(folder / "settings.db", c.no_bytes ? std::string() : made);
        if (!c.no_bytes) overwrite(folder / "settings.db", 0, 100);
        const auto damaged = test::read_file(folder / "settings.db");

        test::FakeWindows windows;
        windows.tray_available = false;
        shell::ShellApp app(windows);
        app.state().manage(std::make_shared<audio::AudioController>());
        ASSERT_NO_THROW(shell::setup(app));

        const bool restored = c.snapshot == Snapshot::good && !c.chosen_by_environment;
        const auto s = app.state().get<settings::SettingsDatabase>();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->get_or_none("test.chosen"), restored ? std::optional<std::string>("by the user") : std::nullopt);
        EXPECT_NE(s->get_or_none(settings::kDeviceIdKey), std::optional<std::string>("device-of-the-snapshot"));
        auto origin = app.state().get<settings::DbOrigin>();
        ASSERT_TRUE(origin);
        // The statistics are the folder's own whatever became of the settings.
        EXPECT_EQ(origin->source, c.chosen_by_environment ? "env" : "own");
        EXPECT_EQ(origin->track_count, 3000u);

        const auto kept = kept_files(folder, "settings.db.damaged-");
        if (c.no_bytes && c.snapshot == Snapshot::none) {
            // Nothing to put in its place: the empty file opens as new settings, as it did.
            EXPECT_TRUE(kept.empty());
            EXPECT_TRUE(origin->set_aside.empty());
            stop_the_player_loops(app.state().get<shell::ExitFlag>());
            continue;
        }
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(test::read_file(kept[0]), damaged);
        ASSERT_EQ(origin->set_aside.size(), c.snapshot == Snapshot::damaged && !c.chosen_by_environment ? 2u : 1u);
        const auto& line = origin->set_aside[0];
        EXPECT_TRUE(line.starts_with("settings.db ist beschädigt (")) << line;
        EXPECT_NE(line.find(kept[0].string()), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(restored ? "; an ihre Stelle tritt settings.db aus der Android-Sicherung."
                                            : "; begonnen wird mit einer neuen settings.db."))
            << line;
        const auto refused = kept_files(snapshot.parent_path(), "settings-snapshot.db.gz.refused-");
        if (origin->set_aside.size() == 2u) {
            EXPECT_TRUE(origin->set_aside[1].starts_with(
                "Die Einstellungen aus der Android-Sicherung wurden nicht wiederhergestellt ("))
                << origin->set_aside[1];
            EXPECT_EQ(refused.size(), 1u);
        } else {
            EXPECT_TRUE(refused.empty());
        }
        if (restored) {
            EXPECT_EQ(test::read_file(snapshot), test::dbfix::gzip(made));
        }

        stop_the_player_loops(app.state().get<shell::ExitFlag>());
    }
}

namespace {

// The names directly inside a folder with a digest of each file's bytes (a link as its target).
std::map<std::string, std::size_t> folder_contents(const std::filesystem::path& folder) {
    std::map<std::string, std::size_t> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const auto name = e.path().filename().string();
        if (name == "mavelin.lock") continue;
        out[name] = std::hash<std::string>{}(e.is_symlink() ? "-> " + std::filesystem::read_symlink(e.path()).string()
                                                            : test::read_file(e.path()));
    }
    return out;
}

// The start on the folders set up before, which must end with an error: its text.
std::string refused_start() {
    test::FakeWindows windows;
    windows.tray_available = false;
    shell::ShellApp app(windows);
    app.state().manage(std::make_shared<audio::AudioController>());
    try {
        shell::setup(app);
        ADD_FAILURE() << "the start went on";
        stop_the_player_loops(app.state().get<shell::ExitFlag>());
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace

// Another program's SQLite file under a store's name (also our library copied in as the
// statistics) is not ours to set up: the start ends naming the file, which stays byte for
// byte as it was, with no copy or log of it beside it.
TEST(Setup, AnotherProgramsDatabaseUnderAStoresNameEndsTheStartAndStaysUnchanged) {
    struct Case {
        const char* file;
        const char* sql;
        const char* refusal;
    };
    const char* const library_schema =
        "PRAGMA application_id = 1297501262; CREATE TABLE library_tracks (path TEXT PRIMARY KEY, title TEXT); "
        "INSERT INTO library_tracks VALUES ('/m/a.flac', 'A')";
    const Case cases[] = {
        {"stats.db", "PRAGMA application_id = 1234; CREATE TABLE track_stats (path TEXT PRIMARY KEY)",
         "ist keine Statistik dieses Programms und bleibt unverändert"},
        {"stats.db", "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes (body) VALUES ('kept')",
         "ist keine Statistik dieses Programms und bleibt unverändert"},
        {"stats.db", library_schema, "ist keine Statistik dieses Programms und bleibt unverändert"},
        {"library.db", "CREATE TABLE photos (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO photos (name) VALUES ('x')",
         "ist keine Bibliothek dieses Programms und bleibt unverändert"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ": " + c.sql);
        test::TempDir dir;
        OwnFolders folders(dir);
        const auto folder = dir / "db";
        std::filesystem::create_directories(folder);
        const auto file = folder / c.file;
        sqlite::Connection::open(file.string(), {.pragmas = false}).exec(c.sql);
        const auto bytes = test::read_file(file);
        const auto before = folder_contents(folder);

        const std::string refusal = refused_start();
        EXPECT_NE(refusal.find(file.string() + " " + c.refusal), std::string::npos) << refusal;

        EXPECT_TRUE(test::read_file(file) == bytes) << "the file was changed";
        if (std::string_view(c.file) == "stats.db") {
            // Nothing opens before the statistics: the folder is as it was.
            EXPECT_EQ(folder_contents(folder), before);
        } else {
            for (const char* side : {"-wal", "-shm", "-journal"})
                EXPECT_FALSE(std::filesystem::exists(file.string() + side)) << side;
        }
    }
}

// A store's name that is a link to nothing (a disk not mounted, a folder moved away) must
// not get a new, empty store where it points: the start ends naming the link and its target,
// and nothing is made there.
TEST(Setup, AStoreLinkToNothingEndsTheStartAndMakesNothingWhereItPoints) {
    for (const char* name : {"stats.db", "library.db", "settings.db"}) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        OwnFolders folders(dir);
        const auto folder = dir / "db";
        std::filesystem::create_directories(folder);
        std::filesystem::create_directories(dir / "mnt");
        const auto target = dir / "mnt" / name;
        std::filesystem::create_symlink(target, folder / name);

        const std::string refusal = refused_start();
        EXPECT_NE(refusal.find((folder / name).string()), std::string::npos) << refusal;
        EXPECT_NE(refusal.find(target.string()), std::string::npos) << refusal;
        EXPECT_TRUE(std::filesystem::is_empty(dir / "mnt"));
        EXPECT_TRUE(std::filesystem::is_symlink(folder / name));
    }
}

// An account kept under the older credential namespace is copied by the secret migration,
// which waits for the window, so after the scrobbling clients have read theirs: they take
// the copies then, and the first start after the upgrade scrobbles.
TEST(Setup, ScrobblingAccountsOfTheOlderNamespaceAreInUseOnTheFirstStart) {
    test::TempDir dir;
    OwnFolders folders(dir);
    settings::SettingsDatabase::open(dir / "db").set("library.fingerprint_auto", "false");
    auto store = std::make_shared<secrets::MemoryCredentialStore>();
    store->put(secrets::kLegacyService, "lastfm.config",
               R"({"api_key":"k","api_secret":"s","session_key":"sk","username":"Jörg","enabled":true})");
    store->put(secrets::kLegacyService, "listenbrainz.token", "lb-tok");
    secrets::use_credential_store(store);
    test::FakeWindows windows;
    windows.tray_available = false;
    windows.hold_posts = true;
    shell::ShellApp app(windows);
    app.state().manage(std::make_shared<audio::AudioController>());

    ASSERT_NO_THROW(shell::setup(app));
    windows.run_held();

    auto lastfm = app.state().get<integrations::LastfmClient>();
    auto lb = app.state().get<integrations::ListenBrainzClient>();
    ASSERT_TRUE(lastfm && lb);
    auto settings_db = app.state().get<settings::SettingsDatabase>();
    EXPECT_TRUE(test::wait_until([&] { return settings_db->get_or_none("secrets.namespace_migrated") == "1"; },
                                 test::kProgramPatience));
    EXPECT_TRUE(test::wait_until(
        [&] {
            return lastfm->locked([](integrations::LastfmState& s) { return s.active(); }) &&
                   lb->locked([](integrations::ListenBrainzState& s) { return s.active(); });
        },
        test::kProgramPatience));
    EXPECT_EQ(lastfm->locked([](integrations::LastfmState& s) { return s.config.username; }), "Jörg");
    EXPECT_EQ(lb->locked([](integrations::ListenBrainzState& s) { return s.token; }), "lb-tok");

    stop_the_player_loops(app.state().get<shell::ExitFlag>());
    secrets::use_credential_store(nullptr);
}
