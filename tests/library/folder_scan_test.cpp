#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/os_error.hpp"
#include "core/regular_file.hpp"
#include "ipc/command_dispatch.hpp"
#include "ipc/command_registry.hpp"
#include "lib/ffmpeg/media_libraries.hpp"
#include "lib/taglib/tag_file.hpp"
#include "library/fingerprint_job.hpp"
#include "library/folder_scan.hpp"
#include "library/folder_walk.hpp"
#include "ml/feature_store.hpp"
#include "settings/settings_database.hpp"
#include "stats/analysis_tables.hpp"
#include "stats/fingerprint.hpp"
#include "stats/stats_database.hpp"
#include "support/audio_fixtures.hpp"
#include "support/child_process.hpp"
#include "support/failing_listing.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

namespace {

// One short WAV, copied wherever a test needs a readable audio file.
const fs::path& sample_wav() {
    static test::TempDir dir;
    static fs::path p = [] {
        auto f = dir / "sample.wav";
        test::write_wav(f, {.seconds = 0.05});
        return f;
    }();
    return p;
}

void put_audio(const fs::path& p) {
    fs::create_directories(p.parent_path());
    fs::copy_file(sample_wav(), p, fs::copy_options::overwrite_existing);
}

std::vector<json> progress_events(const test::TestApp& app) {
    std::vector<json> out;
    for (const auto& e : app.events())
        if (e.name == "library_scan_progress") out.push_back(e.payload);
    return out;
}

std::set<std::string> walked_names(const fs::path& root, library::NonUtf8Paths mode) {
    std::set<std::string> names;
    std::size_t n = 0;
    for (const auto& f : library::walk_audio_files(root.string(), {"wav", "mp3"}, mode)) {
        names.insert(fs::path(f.path).filename().string());
        ++n;
    }
    EXPECT_EQ(n, names.size()) << "a file was walked twice";
    return names;
}

// The managed state of the folder commands on fresh stores.
struct Stores {
    test::TempDir dir;
    test::TestApp app;
    std::shared_ptr<library::LibraryDatabase> library;
    Stores() {
        library = library::open_library_db(dir / "db");
        app.state().manage(library);
        app.state().manage(std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir / "db")));
        app.state().manage(stats::create_stats_database(dir / "db", {.start_maintenance = false}));
    }
};

// The fingerprint passes that have ended, as their last progress events tell.
std::size_t fingerprint_passes_ended(const test::TestApp& app) {
    std::size_t n = 0;
    for (const auto& e : app.events())
        if (e.name == "fingerprint:progress" && !e.payload["running"].get<bool>()) ++n;
    return n;
}

}  // namespace

TEST(FolderScan, ScanningEventsComeEvery25FilesAndOnceAtTheEnd) {
    test::TempDir dir;
    for (int i = 0; i < 60; ++i) put_audio(dir / "music" / ("t" + std::to_string(i) + ".wav"));
    auto db = library::open_library_db(dir / "db");
    test::TestApp app;
    // A clock that never moves: only the file count lets events through.
    library::ScanProgress progress(app, [] { return std::int64_t{5'000'000'000}; });
    auto rows = library::scan_folder_into_library(*db, (dir / "music").string(), {}, progress);
    EXPECT_EQ(rows, 60u);

    auto events = progress_events(app);
    ASSERT_EQ(events.size(), 4u);
    std::vector<int> done;
    for (const auto& e : events) {
        done.push_back(e["done"]);
        EXPECT_EQ(e["status"], "scanning");
        EXPECT_EQ(e["total"], 60);
    }
    EXPECT_EQ(done, (std::vector<int>{0, 25, 50, 60}));
    EXPECT_EQ(events[3]["current"], "");
    EXPECT_NE(events[1]["current"].get<std::string>().find("/music/"), std::string::npos);
    // Keys in alphabetical order.
    EXPECT_EQ(events[0].dump().find("{\"current\":"), 0u) << events[0].dump();
    EXPECT_EQ(db->get_folders(), std::vector<std::string>{(dir / "music").string()});

    // A clock 100 ms apart on every reading lets every file through.
    test::TestApp slow;
    std::int64_t t = 0;
    library::ScanProgress ticking(slow, [&t] { return t += 100'000'000; });
    ticking.scanning(1, 60, "a");
    ticking.scanning(2, 60, "b");
    EXPECT_EQ(progress_events(slow).size(), 2u);
}

TEST(FolderScan, CommandEventsForAnEmptyFolder) {
    Stores s;
    fs::create_directories(s.dir / "empty");
    const auto folder = (s.dir / "empty").string();
    auto r = test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value(), 0);
    auto events = progress_events(s.app);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].dump(),
              json({{"current", ""}, {"done", 0}, {"folder", folder}, {"status", "started"}, {"total", 0}}).dump());
    EXPECT_EQ(events[1].dump(), json({{"current", ""}, {"done", 0}, {"status", "scanning"}, {"total", 0}}).dump());
    EXPECT_EQ(events[2].dump(),
              json({{"added", 0}, {"current", ""}, {"done", 0}, {"status", "completed"}, {"total", 0}}).dump());
    EXPECT_EQ(s.library->get_folders(), std::vector<std::string>{folder});
}

// A scanned folder moved away: scanning it again says so and leaves the library as it
// was, its tracks and its folder row alike; no follow-up pass runs on it. A path that is a
// file is no folder either.
TEST(FolderScan, AFolderThatIsNotThereIsRefusedAndChangesNothing) {
    Stores s;
    const auto folder = s.dir / "album";
    put_audio(folder / "1.wav");
    put_audio(folder / "2.wav");
    auto add = [&](const fs::path& p) {
        return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", p.string()}});
    };
    ASSERT_EQ(add(folder).value(), 2);
    const auto folders = s.library->get_folders();
    fs::rename(folder, s.dir / "elsewhere");
    test::write_file(s.dir / "a-file", "x");

    for (const auto& gone : {folder, s.dir / "a-file"}) {
        SCOPED_TRACE(gone.string());
        const auto events_before = progress_events(s.app).size();
        auto r = add(gone);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error(), "Failed to scan folder: Ordner nicht gefunden: " + gone.string());
        EXPECT_EQ(s.library->get_all_tracks().size(), 2u);
        EXPECT_EQ(s.library->get_folders(), folders);
        const auto events = progress_events(s.app);
        for (std::size_t i = events_before; i < events.size(); ++i) EXPECT_NE(events[i]["status"], "completed");
        // The other windows' progress ends by the event alone.
        ASSERT_GT(events.size(), events_before);
        EXPECT_EQ(events.back()["status"], "failed");
        EXPECT_EQ(events.back()["error"], r.error());
    }
}

// A music folder the user may not look into, itself or a folder it lies in, is named as
// one that cannot be read, not as one that is missing, and the scan changes nothing. The
// scan runs in a child that is not root, to whom the rights apply.
TEST(FolderScan, AFolderThatMayNotBeReadIsNamedSo) {
    Stores s;
    fs::permissions(s.dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    put_audio(s.dir / "locked" / "a.wav");
    put_audio(s.dir / "closed" / "Music" / "b.wav");
    fs::permissions(s.dir / "locked", fs::perms::owner_all);
    fs::permissions(s.dir / "closed", fs::perms::owner_all);
    for (const fs::path& folder : {s.dir / "locked", s.dir / "closed" / "Music"}) {
        SCOPED_TRACE(folder.string());
        const std::string said = test::said_in_child([&] {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
                return std::string("not dropped");
            try {
                library::ScanProgress progress(s.app);
                library::scan_folder_into_library(*s.library, folder.string(), {"wav"}, progress);
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            return std::string("scanned");
        });
        EXPECT_EQ(said, "Ordner kann nicht gelesen werden: " + os_error_text(EACCES));
    }
    EXPECT_EQ(s.library->track_count(), 0);
    EXPECT_TRUE(s.library->get_folders().empty());
}

// Files deleted from a scanned folder (one alone, and a whole sub-folder) lose their
// library rows at the next scan, while their statistics stay; a file the walk does not
// list but that is there keeps its row; and a file that comes back finds its counts.
TEST(FolderScan, ARescanDropsTheRowsOfGoneFilesAndKeepsTheirStatistics) {
    Stores s;
    const auto folder = s.dir / "m";
    for (auto name : {"a.wav", "b.wav", "cd2/c.wav", "cd2/d.wav"}) put_audio(folder / name);
    auto add = [&] { return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder.string()}}); };
    ASSERT_EQ(add().value(), 4);
    // A row the walk will not list (it lies in a hidden folder) whose file is there.
    fs::create_directories(folder / ".stash");
    test::write_file(folder / ".stash" / "kept.wav", "x");
    s.library->locked([&](sqlite::Connection& c) {
        c.prepare("INSERT INTO library_tracks (path, title, file_size, date_added, date_modified) "
                  "VALUES (?1, 'kept', 1, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')")
            .bind(1, (folder / ".stash" / "kept.wav").string())
            .run();
    });
    auto stats = s.app.state().get<stats::StatsDatabase>();
    const auto b = (folder / "b.wav").string();
    stats->locked([&](sqlite::Connection& c) {
        c.prepare("INSERT INTO track_stats (path, play_count) VALUES (?1, 7)").bind(1, b).run();
    });

    fs::remove(folder / "b.wav");
    fs::remove_all(folder / "cd2");
    ASSERT_EQ(add().value(), 1);
    std::set<std::string> paths;
    for (const auto& t : s.library->get_all_tracks()) paths.insert(t.path);
    EXPECT_EQ(paths, (std::set<std::string>{(folder / "a.wav").string(), (folder / ".stash" / "kept.wav").string()}));
    EXPECT_EQ(s.library->track_count(), 2);
    EXPECT_EQ(s.library->get_stats().at("track_count"), 2);
    s.library->locked([](sqlite::Connection& c) {
        c.exec("INSERT INTO library_fts(library_fts, rank) VALUES ('integrity-check', 1)");
    });

    put_audio(folder / "b.wav");
    ASSERT_EQ(add().value(), 2);
    EXPECT_TRUE(s.library->has_track(b));
    EXPECT_EQ(stats->locked([&](sqlite::Connection& c) {
        auto st = c.prepare("SELECT play_count FROM track_stats WHERE path = ?1");
        st.bind(1, b);
        return st.step() ? st.i64(0) : -1;
    }),
              7);
}

// A rescan whose listing breaks off part way (a share that drops, a stick pulled out) has
// not met the files it did not reach: they keep their rows, whether the listing of their
// own folder or that of the library folder broke off, and the next rescan finds them all.
TEST(FolderScan, ARescanWhoseListingBreaksOffKeepsTheTracksItDidNotReach) {
    Stores s;
    const auto folder = s.dir / "share";
    for (auto name : {"a.wav", "b.wav", "Album/c.wav", "Album/d.wav", "Album/CD2/e.wav"}) put_audio(folder / name);
    auto add = [&] { return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder.string()}}); };
    auto paths = [&] {
        std::set<std::string> out;
        for (const auto& t : s.library->get_all_tracks()) out.insert(t.path);
        return out;
    };
    ASSERT_EQ(add().value(), 5);
    const auto all = paths();

    for (const auto& broken : {folder, folder / "Album"}) {
        for (std::size_t entries : {0u, 3u}) {
            SCOPED_TRACE(broken.string() + " after " + std::to_string(entries));
            {
                test::FailingListing drops(broken, entries);
                const auto r = add();
                ASSERT_TRUE(r.ok) << r.text;
                EXPECT_LT(r.value(), 5) << "the listing did not break off";
            }
            EXPECT_EQ(paths(), all);
        }
    }
    ASSERT_EQ(add().value(), 5);
    EXPECT_EQ(paths(), all);
}

// A disk that is away at a rescan is not a disk whose files were deleted: its tracks keep
// their rows, whether the library folder is the disk's mount point (left behind as an
// empty folder), a link to that mount point, or a link to a folder on the disk (which then
// leads nowhere). A file deleted beside them still loses its row, and once the disks are
// back the rescan finds every track as it was.
TEST(FolderScan, ARescanWhileADiskIsAwayKeepsItsTracks) {
    MAVELIN_IN_PRIVATE_NETWORK();
    // A /mnt of this test's own, with three disks mounted in it.
    ASSERT_EQ(::mount("tmpfs", "/mnt", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    const fs::path usb = "/mnt/usb", usb2 = "/mnt/usb2", usb3 = "/mnt/usb3";
    auto attach = [&] {
        for (const auto& disk : {usb, usb2, usb3}) {
            fs::create_directories(disk);
            ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
        }
        put_audio(usb / "a.wav");
        put_audio(usb / "cd2" / "b.wav");
        put_audio(usb2 / "c.wav");
        put_audio(usb3 / "Music" / "d.wav");
    };
    attach();
    ASSERT_FALSE(HasFatalFailure());
    Stores s;
    const auto home = s.dir / "m";
    put_audio(home / "local.wav");
    put_audio(home / "deleted.wav");
    fs::create_directory_symlink(usb2, home / "to_disk");
    fs::create_directory_symlink(usb3 / "Music", home / "on_disk");
    auto add = [&](const fs::path& p) {
        return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", p.string()}});
    };
    ASSERT_EQ(add(usb).value(), 2);
    ASSERT_EQ(add(home).value(), 4);
    std::map<std::string, std::string> added;
    for (const auto& t : s.library->get_all_tracks()) added[t.path] = t.date_added;
    ASSERT_EQ(added.size(), 6u);

    for (const auto& disk : {usb, usb2, usb3}) ASSERT_EQ(::umount(disk.c_str()), 0) << std::strerror(errno);
    fs::remove(home / "deleted.wav");
    ASSERT_TRUE(add(usb).ok);
    ASSERT_TRUE(add(home).ok);
    auto expected = added;
    expected.erase((home / "deleted.wav").string());
    std::map<std::string, std::string> kept;
    for (const auto& t : s.library->get_all_tracks()) kept[t.path] = t.date_added;
    EXPECT_EQ(kept, expected);

    attach();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(add(usb).value(), 2);
    ASSERT_EQ(add(home).value(), 3);
    std::map<std::string, std::string> back;
    for (const auto& t : s.library->get_all_tracks()) back[t.path] = t.date_added;
    EXPECT_EQ(back, expected);
}

// A disk that the table of file systems mounts wherever its owner chose (here a folder
// named like "/data/Music", "nofail") leaves an empty folder behind when it is not
// mounted: a rescan then keeps its tracks. Mounted again, a file deleted from it goes.
TEST(FolderScan, ARescanWhileADiskOfTheFileSystemTableIsAwayKeepsItsTracks) {
    MAVELIN_IN_PRIVATE_NETWORK();
    test::TempDir dir;
    const auto disk = dir / "data music";  // a blank, as the table writes it escaped
    fs::create_directories(disk);
    const auto fstab = dir / "fstab";
    test::write_file(fstab, "# the system's disks\nUUID=1234 / ext4 defaults 0 1\nUUID=5678 " +
                                std::string(dir.path().string()) + "/data\\040music ext4 defaults,nofail 0 2\n");
    ASSERT_EQ(::mount(fstab.c_str(), "/etc/fstab", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    auto attach = [&] {
        ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
        put_audio(disk / "a.wav");
        put_audio(disk / "Album" / "b.wav");
    };
    attach();
    ASSERT_FALSE(HasFatalFailure());
    Stores s;
    auto add = [&] { return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", disk.string()}}); };
    ASSERT_EQ(add().value(), 2);
    const auto first = s.library->get_all_tracks();

    ASSERT_EQ(::umount(disk.c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(fs::is_empty(disk));
    ASSERT_TRUE(add().ok);
    EXPECT_EQ(s.library->get_all_tracks(), first);

    attach();
    ASSERT_FALSE(HasFatalFailure());
    fs::remove(disk / "a.wav");
    ASSERT_EQ(add().value(), 1);
    const auto rows = s.library->get_all_tracks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, (disk / "Album" / "b.wav").string());
    EXPECT_EQ(::umount(disk.c_str()), 0) << std::strerror(errno);
}

// A share or disk mounted by hand, by a login script or by a desktop's file manager, in a
// folder of the user's choice that no table names (here one in the home folder), leaves
// that folder empty when it is away: a music folder that had tracks and is now empty is
// taken as away, not as every file deleted. Its tracks keep their rows and their date
// added, no follow-up pass looks at them, and once it is back a deleted file goes as ever.
TEST(FolderScan, AMusicFolderLeftEmptyByAShareThatIsAwayKeepsItsTracks) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Stores s;
    const auto share = s.dir / "home" / "nas";
    fs::create_directories(share);
    auto attach = [&] {
        ASSERT_EQ(::mount("tmpfs", share.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
        put_audio(share / "a.wav");
        put_audio(share / "Album" / "b.wav");
    };
    attach();
    ASSERT_FALSE(HasFatalFailure());
    auto add = [&] { return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", share.string()}}); };
    ASSERT_EQ(add().value(), 2);
    const auto first = s.library->get_all_tracks();

    ASSERT_EQ(::umount(share.c_str()), 0) << std::strerror(errno);
    ASSERT_TRUE(fs::is_empty(share));
    const auto passes = fingerprint_passes_ended(s.app);
    ASSERT_TRUE(add().ok);
    EXPECT_EQ(s.library->get_all_tracks(), first);
    EXPECT_EQ(fingerprint_passes_ended(s.app), passes);

    attach();
    ASSERT_FALSE(HasFatalFailure());
    fs::remove(share / "a.wav");
    ASSERT_EQ(add().value(), 1);
    const auto rows = s.library->get_all_tracks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, (share / "Album" / "b.wav").string());
    for (const auto& t : first)
        if (t.path == rows[0].path) {
            EXPECT_EQ(rows[0].date_added, t.date_added);
        }
    EXPECT_EQ(::umount(share.c_str()), 0) << std::strerror(errno);
}

// A scan of more files than one part of its write holds: the rows are written while the
// reads go on, yet their ids follow the walk, every "scanning" event comes in its place,
// and all rows of one scan carry its one scan time. A rescan that rereads some files, finds
// some gone and some new keeps the ids of the rest and writes the new ones after them.
TEST(FolderScan, AScanWrittenInPartsKeepsWalkOrderEventsAndOneScanTime) {
    test::TempDir dir;
    const auto folder = dir / "music";
    constexpr int kFiles = 700;
    for (int i = 0; i < kFiles; ++i)
        put_audio(folder / ("cd" + std::to_string(i % 7)) / ("t" + std::to_string(i) + ".wav"));
    auto db = library::open_library_db(dir / "db");
    auto by_id = [&] {
        auto tracks = db->get_all_tracks();
        std::sort(tracks.begin(), tracks.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        return tracks;
    };
    auto walk_order = [&] {
        std::vector<std::string> paths;
        for (const auto& f : library::walk_audio_files(folder.string(), {"wav"}, library::NonUtf8Paths::Skip))
            paths.push_back(f.path);
        return paths;
    };
    auto scan = [&](test::TestApp& app) {
        library::ScanProgress progress(app, [] { return std::int64_t{5'000'000'000}; });
        return library::scan_folder_into_library(*db, folder.string(), {}, progress);
    };
    auto expect_one_scan_time = [](const std::vector<library::LibraryTrack>& tracks) {
        std::set<std::string> times;
        for (const auto& t : tracks) times.insert(t.date_modified);
        EXPECT_EQ(times.size(), 1u);
    };

    test::TestApp first;
    ASSERT_EQ(scan(first), std::size_t{kFiles});
    const auto order = walk_order();
    auto rows = by_id();
    std::vector<std::string> paths;
    for (const auto& t : rows) paths.push_back(t.path);
    EXPECT_EQ(paths, order);
    expect_one_scan_time(rows);
    std::vector<int> done;
    std::vector<int> expected_done;
    for (const auto& e : progress_events(first)) {
        done.push_back(e["done"]);
        EXPECT_EQ(e["total"], kFiles);
        if (e["done"] != kFiles) {
            EXPECT_EQ(e["current"], order[e["done"].get<std::size_t>()]);
        }
    }
    for (int d = 0; d < kFiles; d += 25) expected_done.push_back(d);
    expected_done.push_back(kFiles);
    EXPECT_EQ(done, expected_done);

    // Every 50th file rewritten, every 70th gone, and 40 new ones.
    const std::int64_t last_id = rows.back().id;
    std::set<std::string> rewritten, removed;
    for (int i = 0; i < kFiles; ++i) {
        const auto& p = rows[i].path;
        if (i % 70 == 3) {
            fs::remove(p);
            removed.insert(p);
        } else if (i % 50 == 1) {
            test::write_wav(p, {.seconds = 0.2});
            rewritten.insert(p);
        }
    }
    for (int i = 0; i < 40; ++i) put_audio(folder / "new" / ("n" + std::to_string(i) + ".wav"));
    test::TestApp second;
    const std::size_t expected = kFiles - removed.size() + 40;
    ASSERT_EQ(scan(second), expected);
    auto after = by_id();
    ASSERT_EQ(after.size(), expected);
    expect_one_scan_time(after);
    std::map<std::string, library::LibraryTrack> before;
    for (const auto& t : rows) before.emplace(t.path, t);
    for (const auto& t : after) {
        auto was = before.find(t.path);
        if (was == before.end()) {
            EXPECT_GT(t.id, last_id) << t.path;
        } else if (rewritten.contains(t.path)) {
            EXPECT_GT(t.id, last_id) << t.path;
            EXPECT_NEAR(*t.duration, 0.2, 0.01) << t.path;
        } else {
            EXPECT_EQ(t.id, was->second.id) << t.path;
            EXPECT_EQ(t.date_added, was->second.date_added) << t.path;
        }
        EXPECT_FALSE(removed.contains(t.path)) << t.path;
    }
    // The new and rewritten rows, too, are in walk order among themselves.
    const auto order2 = walk_order();
    std::vector<std::string> fresh_by_id, fresh_by_walk;
    for (const auto& t : after)
        if (t.id > last_id) fresh_by_id.push_back(t.path);
    for (const auto& p : order2)
        if (!before.contains(p) || rewritten.contains(p)) fresh_by_walk.push_back(p);
    EXPECT_EQ(fresh_by_id, fresh_by_walk);
    db->locked([](sqlite::Connection& c) {
        c.exec("INSERT INTO library_fts(library_fts, rank) VALUES ('integrity-check', 1)");
    });
    EXPECT_EQ(db->get_folders(), std::vector<std::string>{folder.string()});
}

// The store failing while files are still being read: the scan stops its reads and
// reports the store's error, whatever part of the write it reached.
TEST(FolderScan, AStoreThatFailsPartWayEndsTheScanWithItsError) {
    test::TempDir dir;
    const auto folder = dir / "music";
    for (int i = 0; i < 600; ++i) put_audio(folder / ("t" + std::to_string(i) + ".wav"));
    auto db = library::open_library_db(dir / "db");
    // A crash elsewhere inside the library's lock, once the scan has announced file 300.
    struct CrashingApp : test::TestApp {
        library::LibraryDatabase* db = nullptr;
        void emit(std::string_view event, const json& payload) noexcept override {
            test::TestApp::emit(event, payload);
            if (payload.value("done", 0) != 300) return;
            try {
                db->locked([](sqlite::Connection&) -> int { throw std::logic_error("crash"); });
            } catch (const std::logic_error&) {
            }
        }
    } app;
    app.db = db.get();
    library::ScanProgress progress(app, [] { return std::int64_t{5'000'000'000}; });
    try {
        library::scan_folder_into_library(*db, folder.string(), {}, progress);
        ADD_FAILURE() << "no error";
    } catch (const sqlite::Error& e) {
        EXPECT_STREQ(e.what(), "Database lock poisoned");
    }
    EXPECT_TRUE(db->poisoned());
}

TEST(FolderScan, NamesDepthAndLinksInBothWalks) {
    test::TempDir dir;
    auto root = dir / "m";
    put_audio(root / "Song.MP3");
    put_audio(root / ".mp3");
    fs::path deep = root;
    for (int i = 1; i < 20; ++i) deep /= "d" + std::to_string(i);
    put_audio(deep / "level20.wav");
    put_audio(deep / "d20" / "level21.wav");
    // A link back to an ancestor, and two links to one folder outside the tree.
    put_audio(dir / "shared" / "shared.wav");
    fs::create_directory_symlink(root, root / "d1" / "loop");
    fs::create_directory_symlink(dir / "shared", root / "via_a");
    fs::create_directory_symlink(dir / "shared", root / "via_b");
    fs::create_symlink(dir / "gone.wav", root / "broken.wav");

    const std::set<std::string> expected{"Song.MP3", "level20.wav", "shared.wav"};
    EXPECT_EQ(walked_names(root, library::NonUtf8Paths::Skip), expected);
    EXPECT_EQ(walked_names(root, library::NonUtf8Paths::Replace), expected);

    // A name that is not UTF-8, of a file or of the folder it is in: skipped by the library
    // walk, kept repaired by the listing.
    put_audio(root / "caf\xE9.wav");
    put_audio(root / "d\xE9" / "inside.wav");
    EXPECT_EQ(walked_names(root, library::NonUtf8Paths::Skip), expected);
    const auto listed = walked_names(root, library::NonUtf8Paths::Replace);
    EXPECT_TRUE(listed.contains("caf\xEF\xBF\xBD.wav"));
    EXPECT_TRUE(listed.contains("inside.wav"));
}

// A music folder on a drive or a NAS holds more than music: the bin of each system that
// used it, a sync tool's old versions, a Mac's resource files beside each track. What was
// deleted must not come back as tracks, in the library or in a folder put into the playlist.
TEST(FolderScan, BinsAndHiddenPlacesAreNotMusic) {
    test::TempDir dir;
    auto root = dir / "usb";
    put_audio(root / "Album" / "kept.wav");
    for (const char* place : {".Trash-1000/files/deleted.wav", ".stversions/Album/kept~20260101.wav",
                              "$RECYCLE.BIN/S-1-5-21/$R1.wav", "$Recycle.Bin/$R2.wav", "#recycle/old.wav",
                              "@Recycle/older.wav", "@eaDir/kept.wav/thumb.wav", "Album/._kept.wav", ".hidden.wav"})
        put_audio(root / place);
    const std::set<std::string> expected{"kept.wav"};
    EXPECT_EQ(walked_names(root, library::NonUtf8Paths::Skip), expected);
    EXPECT_EQ(walked_names(root, library::NonUtf8Paths::Replace), expected);
    // Reached through a link of another name, a hidden folder is the user's own choice.
    fs::create_directory_symlink(root / ".Trash-1000", root / "restored");
    EXPECT_EQ(walked_names(root, library::NonUtf8Paths::Skip), (std::set<std::string>{"kept.wav", "deleted.wav"}));
    // So is a music folder that is itself hidden.
    EXPECT_EQ(walked_names(root / ".stversions", library::NonUtf8Paths::Skip), std::set<std::string>{"kept~20260101.wav"});
}

// The walk reads the disk level by level; its result must be the plain depth-first walk's:
// every file under the name of the first route to its real folder in depth-first order,
// and the depth limit counted along that route. Here one folder is reached directly at
// level 1, through a link at level 2, and through a link at the bottom of a chain that
// ends at the limit, in whatever order the file system lists the entries.
namespace {

std::vector<library::WalkedFile> depth_first_walk(const fs::path& root, const std::vector<std::string>& exts) {
    std::vector<library::WalkedFile> out;
    std::set<std::pair<dev_t, ino_t>> entered;
    std::set<std::pair<dev_t, ino_t>> kept;
    std::function<void(const std::string&, int)> visit = [&](const std::string& dir, int level) {
        DIR* d = ::opendir(dir.c_str());
        if (!d) return;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string path = dir + name;
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                if (level < library::kMaxWalkDepth && entered.emplace(st.st_dev, st.st_ino).second)
                    visit(path + "/", level + 1);
                continue;
            }
            auto ext = std::string(library::name_extension(name));
            for (auto& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (!S_ISREG(st.st_mode) || std::find(exts.begin(), exts.end(), ext) == exts.end()) continue;
            if (!kept.emplace(st.st_dev, st.st_ino).second) continue;
            out.push_back({path, static_cast<std::int64_t>(st.st_size),
                           static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
        }
        ::closedir(d);
    };
    struct stat st {};
    ::stat(root.c_str(), &st);
    entered.emplace(st.st_dev, st.st_ino);
    visit(root.string() + "/", 1);
    return out;
}

}  // namespace

TEST(FolderScan, TheWalkGivesTheDepthFirstOrderNamesAndLimit) {
    test::TempDir dir;
    auto root = dir / "m";
    for (const char* top : {"a", "b", "c", "d", "e", "f"}) {
        put_audio(root / top / "one.wav");
        put_audio(root / top / "two.MP3");
        test::write_file(root / top / "cover.jpg", "x");
    }
    put_audio(root / "c" / "inner" / "three.wav");
    put_audio(dir / "outside" / "far.wav");
    fs::create_directory_symlink(root / "c", root / "a" / "to_c");
    fs::create_directory_symlink(root / "c" / "inner", root / "e" / "to_inner");
    fs::path chain = root / "b";
    for (int level = 2; level < 20; ++level) chain /= "l" + std::to_string(level);
    fs::create_directories(chain);
    fs::create_directory_symlink(root / "c", chain / "to_c_at_20");
    fs::create_directory_symlink(root / "f", chain.parent_path() / "to_f_at_19");
    fs::create_directory_symlink(root / "c", chain.parent_path() / "to_c_at_19");
    fs::create_directory_symlink(dir / "outside", root / "d" / "out");
    fs::create_directory_symlink(root, root / "d" / "loop");
    fs::create_symlink(dir / "outside" / "far.wav", root / "e" / "linked.wav");
    fs::create_symlink(dir / "gone.wav", root / "e" / "broken.wav");

    const std::vector<std::string> exts{"wav", "mp3"};
    auto expected = depth_first_walk(root, exts);
    ASSERT_GE(expected.size(), 14u);
    for (auto mode : {library::NonUtf8Paths::Skip, library::NonUtf8Paths::Replace}) {
        auto got = library::walk_audio_files(root.string(), exts, mode);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].path, expected[i].path) << i;
            EXPECT_EQ(got[i].size, expected[i].size) << got[i].path;
            EXPECT_EQ(got[i].changed_ns, expected[i].changed_ns) << got[i].path;
        }
    }
}

// A file reached by two paths (a link to it, a hard link, a linked folder that holds it)
// is one file on the disk: one track, so that its plays are not split between two rows
// and the library's totals count it once.
TEST(FolderScan, AFileReachedByTwoPathsIsOneTrack) {
    Stores s;
    auto folder = s.dir / "m";
    put_audio(folder / "album" / "a.wav");
    put_audio(folder / "album" / "b.wav");
    put_audio(s.dir / "outside" / "c.wav");
    fs::create_directories(folder / "Favourites");
    fs::create_symlink(folder / "album" / "a.wav", folder / "Favourites" / "a.wav");
    fs::create_hard_link(folder / "album" / "b.wav", folder / "b again.wav");
    fs::create_symlink(s.dir / "outside" / "c.wav", folder / "c.wav");
    fs::create_directory_symlink(s.dir / "outside", folder / "more");

    library::ScanProgress progress(s.app);
    EXPECT_EQ(library::scan_folder_into_library(*s.library, folder.string(), {"wav"}, progress), 3u);
    EXPECT_EQ(s.library->track_count(), 3);
    std::set<std::string> files;
    for (const auto& t : s.library->get_tracks_page(0, std::nullopt)) {
        struct stat st {};
        ASSERT_EQ(::stat(t.path.c_str(), &st), 0) << t.path;
        files.insert(std::to_string(st.st_ino));
    }
    EXPECT_EQ(files.size(), 3u);
}

TEST(FolderScan, RescanKeepsDateAddedAndRereadsOnlyChangedFiles) {
    Stores s;
    auto folder = s.dir / "m";
    put_audio(folder / "a.wav");
    put_audio(folder / "b.wav");
    test::write_file(folder / "broken.flac", "not audio at all");
    auto add = [&] { return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder.string()}}); };
    ASSERT_EQ(add().value(), 2);  // the unreadable file is left out
    auto first = s.library->get_all_tracks();
    ASSERT_EQ(first.size(), 2u);

    // b changes (another size); a stays as it was.
    test::write_wav(folder / "b.wav", {.seconds = 0.2});
    ASSERT_EQ(add().value(), 2);  // replaced and unchanged rows both count
    auto second = s.library->get_all_tracks();
    ASSERT_EQ(second.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(second[i].date_added, first[i].date_added);
        EXPECT_GE(second[i].date_modified, first[i].date_modified);
    }
    auto by_name = [](const std::vector<library::LibraryTrack>& v, std::string_view n) {
        for (const auto& t : v)
            if (t.path.ends_with(n)) return t;
        return library::LibraryTrack{};
    };
    EXPECT_EQ(by_name(second, "a.wav").id, by_name(first, "a.wav").id);
    EXPECT_EQ(by_name(second, "a.wav").duration, by_name(first, "a.wav").duration);
    EXPECT_NE(by_name(second, "b.wav").file_size, by_name(first, "b.wav").file_size);
    EXPECT_NEAR(*by_name(second, "b.wav").duration, 0.2, 0.01);
    // The full-text index agrees with the table after both scans.
    s.library->locked([](sqlite::Connection& c) {
        c.exec("INSERT INTO library_fts(library_fts, rank) VALUES ('integrity-check', 1)");
    });
}

// A mark another program or a hand edit left as a fraction or a text is no mark: the
// rescan reads that file again, and every other file of the folder as before.
TEST(FolderScan, ARescanReadsAgainAFileWhoseMarkIsOfAnotherKind) {
    for (const char* odd : {"scan_size = 12.5", "scan_mtime_ns = 'yesterday'", "scan_size = x'01'"}) {
        SCOPED_TRACE(odd);
        Stores s;
        auto folder = s.dir / "m";
        put_audio(folder / "a.wav");
        put_audio(folder / "b.wav");
        auto add = [&] { return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder.string()}}); };
        ASSERT_EQ(add().value(), 2);
        const auto a = (folder / "a.wav").string();
        const auto b = (folder / "b.wav").string();
        const auto first_b = s.library->get_track(b).value();
        s.library->locked([&](sqlite::Connection& c) {
            auto st = c.prepare(fmt::format("UPDATE library_tracks SET {} WHERE path = ?1", odd));
            st.bind(1, a);
            st.run();
        });
        ASSERT_EQ(add().value(), 2);
        std::map<std::string, std::optional<library::FileMark>> marks;
        for (auto& f : s.library->files_below((folder / "").string())) marks.emplace(f.path, f.mark);
        EXPECT_EQ(marks.at(a), library::file_mark(a));
        EXPECT_EQ(s.library->get_track(b).value().id, first_b.id);  // unchanged, not read again
    }
}

// A tag editor set to keep time stamps writes the new title into the tag's padding: the
// file keeps its size and its modification time, and only its status-change time, which
// no tool can set, tells that it was written. The rescan reads it again.
TEST(FolderScan, AFileRetaggedWithItsSizeAndTimeKeptIsReadAgain) {
    Stores s;
    const auto folder = s.dir / "m";
    fs::create_directories(folder);
    const auto track = folder / "a.flac";
    ASSERT_TRUE(test::make_with_ffmpeg(track, {.seconds = 0.3}, "-map_metadata -1"));
    auto retitle = [&](const std::string& title) {
        taglib::TagFile file(track.string());
        auto tag = file.primary_tag_for_writing();
        ASSERT_TRUE(tag);
        tag->set_title(title);
        ASSERT_TRUE(file.save_primary_tag());
    };
    retitle("Before");
    auto add = [&] { return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder.string()}}); };
    ASSERT_EQ(add().value(), 1);
    ASSERT_EQ(s.library->get_all_tracks().at(0).title, "Before");

    const auto size = fs::file_size(track);
    const auto when = fs::last_write_time(track);
    retitle("Later!");
    fs::last_write_time(track, when);
    ASSERT_EQ(fs::file_size(track), size) << "the title did not go into the padding";

    ASSERT_EQ(add().value(), 1);
    const auto rows = s.library->get_all_tracks();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].title, "Later!");
    // And a rescan after it finds the file as that one read it.
    bool changed = true;
    library::ScanProgress progress(s.app);
    library::scan_folder_into_library(*s.library, folder.string(), {}, progress, &changed);
    EXPECT_FALSE(changed);
}

// The program's own save of a track (its tags written, the row read again at once) leaves
// the row as the file now is: the next rescan passes over the file, and a file replaced
// under its name after that is found changed, so that its fingerprint and features of the
// old audio are not kept for the new one.
TEST(FolderScan, ARowReadAgainAfterASaveKnowsTheFileItRead) {
    Stores s;
    const auto folder = s.dir / "m";
    const auto track = folder / "a.wav";
    const auto replaced = folder / "b.wav";
    put_audio(track);
    put_audio(replaced);
    library::ScanProgress progress(s.app);
    auto rescan = [&](bool& changed, std::vector<std::string>& rewritten) {
        rewritten.clear();
        library::scan_folder_into_library(*s.library, folder.string(), {}, progress, &changed, &rewritten);
    };
    bool changed = false;
    std::vector<std::string> rewritten;
    rescan(changed, rewritten);
    ASSERT_TRUE(changed);

    // Both files saved; then b replaced by other audio before any rescan.
    for (const auto& f : {track, replaced}) {
        test::write_wav(f, {.seconds = 0.2});
        s.library->upsert_track(f.string());
    }
    const auto saved = s.library->get_track(track.string());
    test::write_wav(replaced, {.seconds = 0.4});
    rescan(changed, rewritten);
    EXPECT_TRUE(changed);
    EXPECT_EQ(rewritten, std::vector<std::string>{replaced.string()});
    // The saved file is passed over: its row is the one the save wrote.
    EXPECT_EQ(s.library->get_track(track.string())->id, saved->id);
    EXPECT_NEAR(s.library->get_track(replaced.string())->duration.value_or(0), 0.4, 0.01);

    // And with nothing changed since, the next rescan reads nothing.
    rescan(changed, rewritten);
    EXPECT_FALSE(changed);
}

// A file replaced under its name and found changed by a rescan is fingerprinted again even
// when the program ends right as the scan is done (killed, logged out, the power gone): the
// library already holds the new file's row then, so no later rescan finds it changed, and
// the old audio's fingerprint, and the features found by it, stayed the track's for good.
TEST(FolderScan, AFileFoundChangedByAScanCutOffAtItsEndIsFingerprintedAgain) {
    test::TempDir dir;
    const auto db_dir = dir / "db";
    const auto folder = dir / "m";
    const auto kept = folder / "a.wav";
    const auto replaced = folder / "b.wav";
    put_audio(kept);
    put_audio(replaced);
    {
        auto library = library::open_library_db(db_dir);
        test::TestApp app;
        library::ScanProgress progress(app);
        library::scan_folder_into_library(*library, folder.string(), {}, progress);
        auto stats_db = stats::create_stats_database(db_dir, {.start_maintenance = false});
        for (const auto& f : {kept, replaced})
            stats::store_fingerprint(*stats_db, f.string(), {.fp_id = std::string(64, 'a'), .raw = {1, 2, 3}, .duration = 1});
    }
    test::write_wav(replaced, {.seconds = 0.4});

    // The program ends as the scan's end is announced. The command runs on the child's own
    // thread: the command pool's threads stayed behind in this process.
    struct EndedAtTheScansEnd : test::TestApp {
        void emit(std::string_view event, const json& payload) noexcept override {
            if (event == "library_scan_progress" && payload.value("status", "") == "completed") ::raise(SIGKILL);
            TestApp::emit(event, payload);
        }
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        EndedAtTheScansEnd app;
        app.state().manage(library::open_library_db(db_dir));
        app.state().manage(std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(db_dir)));
        app.state().manage(stats::create_stats_database(db_dir, {.start_maintenance = false}));
        ipc::Call call;
        call.name = "library_add_folder_with_progress";
        call.args = json{{"path", folder.string()}};
        call.app = &app;
        call.responder = ipc::Responder([](bool, std::string) {});
        (*ipc::handler_at(ipc::find_command(call.name)))(call);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the scan did not reach its end: " << status;

    // The next start's rescan finds the library as the files are ...
    auto library = library::open_library_db(db_dir);
    test::TestApp app;
    library::ScanProgress progress(app);
    bool changed = true;
    library::scan_folder_into_library(*library, folder.string(), {}, progress, &changed);
    EXPECT_FALSE(changed);
    EXPECT_NEAR(library->get_track(replaced.string())->duration.value_or(0), 0.4, 0.01);
    // ... and the replaced file alone is left for the fingerprint pass.
    auto stats_db = stats::create_stats_database(db_dir, {.start_maintenance = false});
    EXPECT_EQ(stats::unfingerprinted_paths(*stats_db, {kept.string(), replaced.string()}),
              std::vector<std::string>{replaced.string()});
}

// A stick with a FAT or exFAT file system keeps its times in local time: when the clocks
// change for summer or winter (or the computer's time zone does), every file's times move
// by exactly an hour although no file changed. Such a rescan reads nothing again and calls
// no file rewritten, so that the fingerprints of a whole collection are not thrown away;
// a time moved by anything else (or an hour with another size) is still a changed file.
TEST(FolderScan, TimesMovedByAnHourAsOnAFatStickAreNoChange) {
    constexpr std::int64_t kHour = 3'600'000'000'000;
    const struct {
        std::int64_t moved_ns;
        std::int64_t size_delta;
        bool read_again;
    } cases[] = {
        {kHour, 0, false},
        {-kHour, 0, false},
        {kHour + 2'000'000'000, 0, true},  // an hour and a FAT time step: the file was written
        {1'000'000'000, 0, true},
        {kHour, 1, true},
        {2 * kHour, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moved_ns);
        Stores s;
        const auto folder = s.dir / "m";
        put_audio(folder / "a.wav");
        put_audio(folder / "b.wav");
        library::ScanProgress progress(s.app);
        bool changed = false;
        std::vector<std::string> rewritten;
        library::scan_folder_into_library(*s.library, folder.string(), {}, progress, &changed, &rewritten);
        ASSERT_TRUE(changed);
        // The stored versions as the files showed them before the clocks changed.
        s.library->locked([&](sqlite::Connection& c2) {
            c2.exec(fmt::format("UPDATE library_tracks SET scan_mtime_ns = scan_mtime_ns - ({}), "
                                "scan_size = scan_size - ({})",
                                c.moved_ns, c.size_delta));
        });
        s.library->locked([](sqlite::Connection& c2) { c2.exec("UPDATE library_tracks SET duration = 9"); });
        rewritten.clear();
        library::scan_folder_into_library(*s.library, folder.string(), {}, progress, &changed, &rewritten);
        EXPECT_EQ(changed, c.read_again);
        EXPECT_EQ(rewritten.size(), c.read_again ? 2u : 0u);
        for (const auto& t : s.library->get_all_tracks())
            EXPECT_EQ(t.duration.value_or(0) == 9, !c.read_again) << t.path;
        // Whichever way it went, the scan after it finds the library as it was.
        library::scan_folder_into_library(*s.library, folder.string(), {}, progress, &changed, &rewritten);
        EXPECT_FALSE(changed);
    }
}

// The program's rename of a track file changes the file's status-change time and nothing
// else: the moved row takes the file's new version, so that the next rescan passes over it
// instead of reading it again and fingerprinting it anew. A file changed before the rename
// (its row's version is not the one the rename began from) is still read again.
TEST(FolderScan, ARenamedFileIsFoundAsItWasByTheNextRescan) {
    Stores s;
    const auto folder = s.dir / "m";
    put_audio(folder / "kept.wav");
    put_audio(folder / "edited.wav");
    library::ScanProgress progress(s.app);
    bool changed = false;
    std::vector<std::string> rewritten;
    auto rescan = [&] {
        rewritten.clear();
        library::scan_folder_into_library(*s.library, folder.string(), {}, progress, &changed, &rewritten);
    };
    rescan();
    const auto version = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return library::FileMark{static_cast<std::int64_t>(st.st_size), status_change_ns_of(st)};
    };
    // Renamed once the clock has passed the file's last change, so that the rename gives
    // it another status-change time.
    const auto rename = [&](const fs::path& from, const fs::path& to) {
        const auto before = version(from);
        ASSERT_TRUE(test::wait_until([&] {
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() > before.changed_ns + 20'000'000;
        }, test::kProgramPatience));
        fs::rename(from, to);
        ASSERT_NE(version(to), before);
        s.library->rename_path(from.string(), to.string(), std::nullopt, std::pair{before, version(to)});
    };
    test::write_wav(folder / "edited.wav", {.seconds = 0.2});  // by another program, unscanned
    rename(folder / "kept.wav", folder / "kept2.wav");
    rename(folder / "edited.wav", folder / "edited2.wav");
    const auto id = s.library->get_track((folder / "kept2.wav").string())->id;
    rescan();
    EXPECT_EQ(rewritten, std::vector<std::string>{(folder / "edited2.wav").string()});
    EXPECT_EQ(s.library->get_track((folder / "kept2.wav").string())->id, id);
    EXPECT_NEAR(s.library->get_track((folder / "edited2.wav").string())->duration.value_or(0), 0.2, 0.01);
}

// A rename on a FAT stick after the clocks changed: the row's version is the one from
// before the change, an hour off the file's, and still the file the rename began from.
// The moved row takes the renamed file's version, so that the next rescan passes over it
// instead of reading it again and calling it rewritten.
TEST(FolderScan, AFileRenamedAfterTheClocksChangedIsFoundAsItWasByTheNextRescan) {
    Stores s;
    const auto folder = s.dir / "m";
    put_audio(folder / "a.wav");
    library::ScanProgress progress(s.app);
    bool changed = false;
    std::vector<std::string> rewritten;
    library::scan_folder_into_library(*s.library, folder.string(), {}, progress, &changed, &rewritten);
    s.library->locked([](sqlite::Connection& c) {
        c.exec("UPDATE library_tracks SET scan_mtime_ns = scan_mtime_ns - 3600000000000");
    });
    const auto version = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return library::FileMark{static_cast<std::int64_t>(st.st_size), status_change_ns_of(st)};
    };
    const auto before = version(folder / "a.wav");
    ASSERT_TRUE(test::wait_until([&] {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() > before.changed_ns + 20'000'000;
    }, test::kProgramPatience));
    fs::rename(folder / "a.wav", folder / "b.wav");
    ASSERT_NE(version(folder / "b.wav"), before);
    s.library->rename_path((folder / "a.wav").string(), (folder / "b.wav").string(), std::nullopt,
                           std::pair{before, version(folder / "b.wav")});
    s.library->locked([](sqlite::Connection& c) { c.exec("UPDATE library_tracks SET duration = 9"); });
    rewritten.clear();
    library::scan_folder_into_library(*s.library, folder.string(), {}, progress, &changed, &rewritten);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(rewritten.empty());
    EXPECT_EQ(s.library->get_track((folder / "b.wav").string())->duration.value_or(0), 9);
}

// A rescan knows each file by its row whatever order the rows are in: files met in the
// order they were written, files after a new one, after a gone one. Every old row here is
// given another length in the store, so a file taken for new (read again) would show its
// own length.
TEST(FolderScan, ARescanFindsEachUnchangedFileWhereverItsRowIs) {
    Stores s;
    auto folder = s.dir / "m";
    const test::ToneSpec before{.seconds = 0.5, .sample_rate = 22050, .channels = 1};
    std::vector<fs::path> files;
    for (int i = 0; i < 6; ++i) files.push_back(folder / ("f" + std::to_string(i) + ".wav"));
    fs::create_directories(folder);
    for (const auto& f : files) test::write_wav(f, before);
    auto add = [&] { return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder.string()}}); };
    ASSERT_EQ(add().value(), 6);

    fs::remove(files[2]);
    files.erase(files.begin() + 2);
    test::write_wav(folder / "new.wav", {.seconds = 0.3, .sample_rate = 22050, .channels = 1});
    s.library->locked([](sqlite::Connection& c) { c.exec("UPDATE library_tracks SET duration = 9"); });
    ASSERT_EQ(add().value(), 6);
    std::map<std::string, double> lengths;
    for (const auto& t : s.library->get_all_tracks()) lengths[fs::path(t.path).filename().string()] = t.duration.value_or(0);
    const std::map<std::string, double> expected{{"f0.wav", 9}, {"f1.wav", 9}, {"f3.wav", 9},
                                                 {"f4.wav", 9}, {"f5.wav", 9}, {"new.wav", 0.3}};
    ASSERT_EQ(lengths.size(), expected.size());
    for (const auto& [name, length] : expected) EXPECT_NEAR(lengths[name], length, 0.01) << name;
}

// A path another program (or an older version) stored as bytes is the same file to a
// rescan: its row is found and keeps its date_added, whether the file is unchanged,
// changed, or read again among many others in one write, and its path becomes the text
// every list reads, so that the track is listed; no second row of the file comes.
TEST(FolderScan, ARescanFindsTheRowOfAPathStoredAsBytes) {
    struct Case {
        const char* name;
        int files;
        bool retag;              // the file changes before the rescans
        const char* after_first;  // done to the store after the first scan
    };
    const Case cases[] = {
        {"unchanged", 3, false, ""},
        {"changed", 3, true, ""},
        {"read again with many", 70, false, "UPDATE library_tracks SET scan_size = NULL"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Stores s;
        const auto folder = s.dir / "m";
        fs::create_directories(folder);
        for (int i = 0; i < k.files; ++i)
            test::write_wav(folder / fmt::format("f{:02}.wav", i), {.seconds = 0.05, .sample_rate = 8000, .channels = 1});
        auto add = [&] { return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder.string()}}); };
        ASSERT_EQ(add().value(), k.files);
        const std::string bytes_path = (folder / "f01.wav").string();
        s.library->locked([&](sqlite::Connection& c) {
            auto st = c.prepare("UPDATE library_tracks SET path = CAST(path AS BLOB), date_added = '2001-01-01T00:00:00+00:00' "
                                "WHERE path = ?1");
            st.bind(1, bytes_path);
            st.run();
            if (*k.after_first) c.exec(k.after_first);
        });
        if (k.retag) test::write_wav(folder / "f01.wav", {.seconds = 0.3, .sample_rate = 8000, .channels = 1});
        for (int rescan = 0; rescan < 2; ++rescan) {
            SCOPED_TRACE(rescan);
            ASSERT_TRUE(add().ok);
            s.library->locked([&](sqlite::Connection& c) {
                EXPECT_EQ(c.query_int("SELECT count(*) FROM library_tracks").value_or(-1), k.files);
                auto st = c.prepare("SELECT typeof(path), date_added, duration FROM library_tracks "
                                    "WHERE CAST(path AS BLOB) = CAST(?1 AS BLOB)");
                st.bind(1, bytes_path);
                ASSERT_TRUE(st.step());
                EXPECT_EQ(st.text(0), "text");
                EXPECT_EQ(st.text(1), "2001-01-01T00:00:00+00:00");
                EXPECT_NEAR(st.f64(2), k.retag ? 0.3 : 0.05, 0.01);
                EXPECT_FALSE(st.step()) << "a second row of the file";
            });
            EXPECT_EQ(s.library->get_all_tracks().size(), static_cast<std::size_t>(k.files));
        }
    }
}

// A library split by earlier rescans holds the file's path both ways: the rescan keeps to
// the text row it has been updating, and leaves the row stored as bytes as it is.
TEST(FolderScan, ARescanOfAPathHeldAsTextAndAsBytesKeepsToTheText) {
    Stores s;
    const auto folder = s.dir / "m";
    put_audio(folder / "a.wav");
    auto add = [&] { return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder.string()}}); };
    ASSERT_EQ(add().value(), 1);
    s.library->locked([&](sqlite::Connection& c) {
        // The row stored as bytes is the older one, as in such a library.
        c.exec("UPDATE library_tracks SET path = CAST(path AS BLOB), date_modified = 'then'");
        c.exec("INSERT INTO library_tracks (path, file_size, date_added, date_modified) "
               "SELECT CAST(path AS TEXT), 1, 'later', 'later' FROM library_tracks");
    });
    test::write_wav(folder / "a.wav", {.seconds = 0.3});
    ASSERT_EQ(add().value(), 1);
    s.library->locked([&](sqlite::Connection& c) {
        EXPECT_EQ(c.query_int("SELECT count(*) FROM library_tracks").value_or(-1), 2);
        EXPECT_EQ(c.query_text("SELECT date_modified FROM library_tracks WHERE typeof(path) = 'blob'"), "then");
    });
    EXPECT_NEAR(s.library->get_track((folder / "a.wav").string()).value().duration.value_or(0), 0.3, 0.01);
}

// A file whose name is not UTF-8 is no library path to the scan; a row another program
// stored for it as bytes is neither taken as text nor doubled nor dropped by rescans.
TEST(FolderScan, ARowOfAFileNamedInBytesThatAreNotTextStaysAsItIs) {
    Stores s;
    const auto folder = s.dir / "m";
    put_audio(folder / "a.wav");
    const std::string odd = (folder / "caf\xe9.wav").string();  // Latin-1, as an old copy left it
    put_audio(odd);
    auto add = [&] { return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder.string()}}); };
    ASSERT_EQ(add().value(), 1);
    s.library->locked([&](sqlite::Connection& c) {
        auto st = c.prepare("INSERT INTO library_tracks (path, file_size, date_added, date_modified) "
                            "VALUES (?1, 1, 'then', 'then')");
        st.bind_blob(1, std::span(reinterpret_cast<const std::uint8_t*>(odd.data()), odd.size()));
        st.run();
    });
    for (int rescan = 0; rescan < 2; ++rescan) {
        SCOPED_TRACE(rescan);
        ASSERT_TRUE(add().ok);
        s.library->locked([&](sqlite::Connection& c) {
            EXPECT_EQ(c.query_int("SELECT count(*) FROM library_tracks").value_or(-1), 2);
            auto st = c.prepare("SELECT typeof(path), date_modified FROM library_tracks WHERE path = ?1");
            st.bind_blob(1, std::span(reinterpret_cast<const std::uint8_t*>(odd.data()), odd.size()));
            ASSERT_TRUE(st.step());
            EXPECT_EQ(st.text(0), "blob");
            EXPECT_EQ(st.text(1), "then");
        });
    }
}

// The work that follows a scan looks at what the scan brought: a rescan that found every
// file as it was writes no row and starts no fingerprint pass (nor the candidates'
// collection before it), while one that read a changed file does.
TEST(FolderScan, AnUnchangedRescanStartsNoFollowUpWork) {
    Stores s;
    auto job = std::make_shared<library::FingerprintJob>();
    s.app.state().manage(job);
    const auto folder = s.dir / "m";
    put_audio(folder / "a.wav");
    put_audio(folder / "b.wav");
    auto add = [&] { return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder.string()}}); };
    auto fingerprint_events = [&] {
        std::size_t n = 0;
        for (const auto& e : s.app.events()) n += e.name == "fingerprint:progress";
        return n;
    };

    ASSERT_EQ(add().value(), 2);
    ASSERT_TRUE(test::wait_until([&] { return fingerprint_passes_ended(s.app) == 1; }, test::kProgramPatience));
    const auto after_first = fingerprint_events();
    const auto status = json(job->status());
    const auto rows = s.library->get_all_tracks();

    ASSERT_EQ(add().value(), 2);
    // Nor does it rewrite the rows it found as they were.
    EXPECT_EQ(json(s.library->get_all_tracks()), json(rows));
    // A pass, once started, counts as running at once and sends its first status before its
    // last: neither shows after the answer.
    EXPECT_FALSE(job->status().running);
    EXPECT_EQ(fingerprint_events(), after_first);
    EXPECT_EQ(json(job->status()), status);

    test::write_wav(folder / "b.wav", {.seconds = 0.2});
    ASSERT_EQ(add().value(), 2);
    EXPECT_TRUE(test::wait_until([&] { return fingerprint_passes_ended(s.app) == 2; }, test::kProgramPatience));
}

// A file replaced under its name (a re-rip, another encoding, an older copy put back) is
// found changed by the rescan: its fingerprint is computed again, and the audio features of
// the old audio go, while a file touched with its audio as it was keeps them.
TEST(FolderScan, ARescanFingerprintsAReplacedFileAgainAndDropsItsOldFeatures) {
    Stores s;
    s.app.state().manage(std::make_shared<library::FingerprintJob>());
    auto features = std::make_shared<ml::SharedFeatureStore>();
    s.app.state().manage(features);
    auto stats = s.app.state().get<stats::StatsDatabase>();
    const auto folder = s.dir / "m";
    fs::create_directories(folder);
    const auto replaced = folder / "replaced.wav";
    const auto touched = folder / "touched.wav";
    test::write_tune_wav(replaced, 12, 4);
    test::write_tune_wav(touched, 12, 6);
    auto add = [&] { return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder.string()}}); };
    auto fp_of = [&](const fs::path& p) {
        return stats->locked([&](sqlite::Connection& c) {
            auto st = c.prepare("SELECT fp_id || ':' || fp_version FROM track_fingerprints WHERE path = ?1");
            st.bind(1, p.string());
            return st.step() ? st.text(0) : std::string();
        });
    };

    ASSERT_TRUE(add().ok);
    ASSERT_TRUE(test::wait_until([&] { return fingerprint_passes_ended(s.app) == 1; }, test::kProgramPatience));
    const auto replaced_before = fp_of(replaced);
    const auto touched_before = fp_of(touched);
    ASSERT_FALSE(replaced_before.empty());
    ASSERT_FALSE(touched_before.empty());
    for (const auto& p : {replaced, touched})
        stats::save_track_features(*stats, p.string(),
                                   {.version = 1, .bpm = 100, .chroma = json(std::vector<double>(12, 0.5)).dump(),
                                    .mfcc = json(std::vector<double>(13, 1.0)).dump()});
    ASSERT_TRUE(ml::rebuild_shared_feature_store(*features, *stats).ok());
    auto in_memory = [&](const fs::path& p) {
        return features->read([&](const ml::FeatureStore& f) { return !f.find(p.string()).empty(); });
    };
    ASSERT_TRUE(in_memory(replaced));
    ASSERT_TRUE(in_memory(touched));

    test::write_tune_wav(replaced, 12, 5);
    const auto bytes = test::read_file(touched);
    test::write_file(touched, bytes);
    ASSERT_TRUE(add().ok);
    ASSERT_TRUE(test::wait_until([&] { return fingerprint_passes_ended(s.app) == 2; }, test::kProgramPatience));

    EXPECT_NE(fp_of(replaced), replaced_before);
    EXPECT_EQ(fp_of(replaced).substr(0, 64), stats::compute_audio_fingerprint(replaced.string()).value().fp_id);
    EXPECT_FALSE(stats::has_feature_version(*stats, replaced.string(), 1));
    EXPECT_EQ(fp_of(touched), touched_before);
    EXPECT_TRUE(stats::has_feature_version(*stats, touched.string(), 1));
    // Nor does similarity go on placing the new audio by the old one's vector.
    EXPECT_TRUE(test::wait_until([&] { return !in_memory(replaced); }, test::kProgramPatience));
    EXPECT_TRUE(in_memory(touched));
}

// The scan's write leaves the log's checkpoint until after "completed"; the command then
// copies the rows into the store file itself.
TEST(FolderScan, TheCommandCheckpointsTheScanIntoTheStoreFile) {
    Stores s;
    for (int i = 0; i < 3; ++i) put_audio(s.dir / "m" / ("t" + std::to_string(i) + ".wav"));
    auto r = test::invoke(s.app, "library_add_folder_with_progress", json{{"path", (s.dir / "m").string()}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(progress_events(s.app).back()["status"], "completed");
    auto file_alone = sqlite::Connection::open((s.dir / "db" / library::kLibraryFile).string(), {.immutable = true});
    EXPECT_EQ(file_alone.query_text("SELECT COUNT(*) FROM library_tracks"), "3");
    EXPECT_EQ(file_alone.query_text("SELECT COUNT(*) FROM library_folders"), "1");
}

TEST(FolderScan, OnlyFilesThatHoldAudioBecomeTracks) {
    Stores s;
    auto folder = s.dir / "lib";
    put_audio(folder / "real.wav");
    // A link named like a track to a text outside the folder, and noise under audio names.
    test::write_file(s.dir / "outside" / "secret.txt", "user=anna\npassword=sesam\n");
    fs::create_directories(folder / "links");
    fs::create_symlink("../../outside/secret.txt", folder / "links" / "secret_txt.mp3");
    std::mt19937 noise(55);
    std::string bytes(64 * 1024, '\0');
    for (char& c : bytes) c = static_cast<char>(noise());
    for (const char* name : {"noise.mp3", "noise.wav", "noise.flac", "noise.ogg", "noise.m4a"})
        test::write_file(folder / name, bytes);
    // A link to a device and a FIFO under track names are no files at all.
    fs::create_symlink("/dev/zero", folder / "zero.mp3");
    ASSERT_EQ(::mkfifo((folder / "pipe.wav").c_str(), 0600), 0);

    auto r = test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder.string()}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value(), 1);
    std::vector<std::string> paths;
    for (const auto& t : s.library->get_all_tracks()) paths.push_back(t.path);
    EXPECT_EQ(paths, std::vector<std::string>{(folder / "real.wav").string()});
}

// A tag write killed part way leaves its hidden copy beside the track; the next scan of
// the folder removes those whose writer is gone, at any depth, and nothing else.
TEST(FolderScan, RemovesTheTagWritersLeftOverCopiesButNotOneInUse) {
    test::TempDir dir;
    const auto music = dir / "music";
    put_audio(music / "a.wav");
    put_audio(music / "disc 2" / "b.wav");
    const fs::path stale[] = {music / ".a.wav.tagwrite-1234", music / "disc 2" / ".b.wav.tagwrite-99",
                              music / "disc 2" / ".gone.m4a.tagwrite-7"};
    const fs::path kept[] = {music / ".a.wav.tagwrite-in-use", music / ".a.wav.tagwrite-12x", music / ".hidden.wav",
                             music / "a.wav.tagwrite-5", music / ".a.wav.tagwrite-"};
    for (const auto& p : stale) test::write_file(p, "half a file");
    for (const auto& p : kept) test::write_file(p, "not ours");
    // A copy whose writer is still at work holds its lock.
    const fs::path busy = music / ".a.wav.tagwrite-555";
    test::write_file(busy, "being written");
    const int fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    auto db = library::open_library_db(dir / "db");
    test::TestApp app;
    library::ScanProgress progress(app, [] { return std::int64_t{0}; });
    EXPECT_EQ(library::scan_folder_into_library(*db, music.string(), {}, progress), 2u);
    for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(busy));
    ::close(fd);

    // The folder listing of the playlist only looks.
    test::write_file(stale[0], "half a file");
    library::walk_audio_files(music.string(), {"wav"}, library::NonUtf8Paths::Replace);
    EXPECT_TRUE(fs::exists(stale[0]));
}

TEST(FolderScan, ScanFolderTakesOnlyTracksInByteOrder) {
    Stores s;
    auto folder = s.dir / "m";
    put_audio(folder / "a" / "b.wav");
    put_audio(folder / "a" / "B.wav");
    // What the library scan refuses is no track here either: a text under a track name,
    // an empty file, bytes with no readable header.
    test::write_file(folder / "a" / "liner notes.mp3", "Recorded live in Hamburg, 1994.\n");
    test::write_file(folder / "a" / "empty.flac", "");
    test::write_file(folder / "a" / "Z.flac", "garbage");
    testing::internal::CaptureStderr();
    auto r = test::invoke(s.app, "scan_folder", json{{"path", folder.string()}});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok) << r.text;
    std::vector<std::string> paths;
    for (const auto& t : r.value()) paths.push_back(t["path"]);
    // B sorts before b in byte order.
    EXPECT_EQ(paths, (std::vector<std::string>{(folder / "a" / "B.wav").string(), (folder / "a" / "b.wav").string()}));
    EXPECT_NE(err.find("[scan] not a track, left out: " + (folder / "a" / "empty.flac").string() + ": "),
              std::string::npos)
        << err;

    // The library scan of the same folder takes in the same files.
    ASSERT_TRUE(test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder.string()}}).ok);
    std::vector<std::string> rows;
    for (const auto& t : s.library->get_all_tracks()) rows.push_back(t.path);
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, paths);
}

// A file name may hold a line break or a terminal's escape sequence; the line that names
// the file it leaves out stays one line, and none of it reaches the terminal as a command.
TEST(FolderScan, ScanFolderLogsAnOddFileNameOnOneLine) {
    Stores s;
    auto folder = s.dir / "m";
    put_audio(folder / "a.wav");
    test::write_file(folder / "x\nsecond line\x1b[2J.flac", "");
    testing::internal::CaptureStderr();
    auto r = test::invoke(s.app, "scan_folder", json{{"path", folder.string()}});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value().size(), 1u);
    EXPECT_NE(err.find("[scan] not a track, left out: " + (folder / "x\uFFFDsecond line\uFFFD[2J.flac").string() + ": "),
              std::string::npos)
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

// A song dropped on the window whose kind the window does not know by name (an
// audiobook's .m4b, a kind added to "audio_extensions") is handed over to be scanned as
// a folder: it is its own whole tree, not an empty one.
TEST(FolderScan, ScanFolderOfOneFileAnswersThatTrack) {
    Stores s;
    put_audio(s.dir / "m" / "book.wav");
    test::write_file(s.dir / "m" / "cover.jpg", "not a song");
    struct Case {
        const char* name;
        std::size_t tracks;
    } cases[] = {{"book.wav", 1}, {"cover.jpg", 0}, {"missing.wav", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = (s.dir / "m" / c.name).string();
        auto r = test::invoke(s.app, "scan_folder", json{{"path", file}});
        ASSERT_TRUE(r.ok) << r.text;
        ASSERT_EQ(r.value().size(), c.tracks);
        if (c.tracks) {
            EXPECT_EQ(r.value()[0]["path"], file);
        }
    }
}

TEST(FolderScan, RemovalWithATrailingSeparator) {
    Stores s;
    auto folder = s.dir / "m";
    put_audio(folder / "a.wav");
    put_audio(folder / "sub" / "b.wav");
    put_audio(s.dir / "m2" / "c.wav");
    ASSERT_TRUE(test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder.string()}}).ok);
    ASSERT_TRUE(test::invoke(s.app, "library_add_folder_with_progress", json{{"path", (s.dir / "m2").string()}}).ok);
    auto r = test::invoke(s.app, "library_remove_folder", json{{"path", folder.string() + "/"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value(), nullptr);
    auto left = s.library->get_all_tracks();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].path.ends_with("/m2/c.wav"));
    // The folder row was stored without the separator, so it stays.
    EXPECT_EQ(s.library->get_folders().size(), 2u);
    ASSERT_TRUE(test::invoke(s.app, "library_remove_folder", json{{"path", folder.string()}}).ok);
    EXPECT_EQ(s.library->get_folders(), std::vector<std::string>{(s.dir / "m2").string()});
}

// A folder picked once from the home folder's listing ("/home/anna/") and once from
// its parent's is one folder, and a path typed with "//", "." or ".." names the same
// files: one row in the folder list, one track per file.
TEST(FolderScan, OneFolderInSeveralSpellingsIsOneFolder) {
    Stores s;
    put_audio(s.dir / "m" / "a.wav");
    put_audio(s.dir / "m" / "sub" / "b.wav");
    fs::create_directories(s.dir / "x");
    const fs::path folder = fs::canonical(s.dir / "m");
    const std::string m = folder.string();
    for (const std::string& given : {m, m + "/", m + "//", m + "/./", (folder.parent_path() / "x" / ".." / "m").string()}) {
        auto r = test::invoke(s.app, "library_add_folder_with_progress", json{{"path", given}});
        ASSERT_TRUE(r.ok) << given << ": " << r.text;
        EXPECT_EQ(s.library->get_folders(), std::vector<std::string>{m}) << given;
        EXPECT_EQ(s.library->track_count(), 2) << given;
    }
    ASSERT_TRUE(test::invoke(s.app, "library_add_folder_with_progress", json{{"path", m + "//sub/"}}).ok);
    EXPECT_EQ(s.library->get_folders(), (std::vector<std::string>{m, m + "/sub"}));
    for (const auto& t : s.library->get_all_tracks()) EXPECT_EQ(t.path.find("//"), std::string::npos) << t.path;
    EXPECT_EQ(s.library->track_count(), 2);

    // A folder recorded with its trailing separator before is listed once when rescanned,
    // whether the rescan finds it as it was or reads a new file.
    for (const char* added : {"", "c.wav"}) {
        if (*added) put_audio(folder / added);
        s.library->upsert_folder(m + "/");
        ASSERT_TRUE(test::invoke(s.app, "library_add_folder_with_progress", json{{"path", m + "/"}}).ok);
        auto folders = s.library->get_folders();
        std::sort(folders.begin(), folders.end());
        EXPECT_EQ(folders, (std::vector<std::string>{m, m + "/sub"})) << added;
    }
    EXPECT_EQ(s.library->track_count(), 3);
}

// The home folder's "Music" is often a link to a data disk, whose folder the picker also
// offers under /mnt: picked both ways it is one folder, in whichever spelling came first.
TEST(FolderScan, AFolderAddedThroughALinkAndDirectlyIsOneFolder) {
    for (const bool link_first : {true, false}) {
        SCOPED_TRACE(link_first ? "link first" : "disk first");
        Stores s;
        put_audio(s.dir / "data" / "Music" / "a.wav");
        put_audio(s.dir / "data" / "Music" / "Rock" / "b.wav");
        const std::string disk = fs::canonical(s.dir / "data" / "Music").string();
        fs::create_directories(s.dir / "home");
        fs::create_directory_symlink(disk, s.dir / "home" / "Music");
        const std::string link = fs::canonical(s.dir / "home").string() + "/Music";
        const std::string first = link_first ? link : disk;
        const std::string second = link_first ? disk : link;

        for (const std::string& given : {first, second, second + "/"}) {
            ASSERT_TRUE(test::invoke(s.app, "library_add_folder_with_progress", json{{"path", given}}).ok) << given;
            EXPECT_EQ(s.library->get_folders(), std::vector<std::string>{first}) << given;
            EXPECT_EQ(s.library->track_count(), 2) << given;
        }
        ASSERT_TRUE(test::invoke(s.app, "library_add_folder_with_progress", json{{"path", second + "/Rock"}}).ok);
        auto folders = s.library->get_folders();
        std::sort(folders.begin(), folders.end());
        EXPECT_EQ(folders, (std::vector<std::string>{first, first + "/Rock"}));
        for (const auto& t : s.library->get_all_tracks()) EXPECT_TRUE(t.path.starts_with(first + "/")) << t.path;
        EXPECT_EQ(s.library->track_count(), 2);
    }
}

// The music folder mounted a second time (a bind mount of the data disk's folder) is the
// same folder: picked there too, its tracks are listed once, under the first spelling.
TEST(FolderScan, AFolderMountedTwiceIsOneFolder) {
    MAVELIN_IN_PRIVATE_NETWORK();
    Stores s;
    put_audio(s.dir / "data" / "Music" / "a.wav");
    put_audio(s.dir / "data" / "Music" / "Rock" / "b.wav");
    const fs::path disk = fs::canonical(s.dir / "data" / "Music");
    fs::create_directories(s.dir / "srv" / "music");
    const fs::path bound = fs::canonical(s.dir / "srv" / "music");
    ASSERT_EQ(::mount(disk.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    for (const fs::path& f : {disk, bound})
        ASSERT_TRUE(test::invoke(s.app, "library_add_folder_with_progress", json{{"path", f.string()}}).ok) << f;
    EXPECT_EQ(s.library->get_folders(), std::vector<std::string>{disk.string()});
    EXPECT_EQ(s.library->track_count(), 2);
    for (const auto& t : s.library->get_all_tracks()) EXPECT_TRUE(t.path.starts_with(disk.string() + "/")) << t.path;
    EXPECT_EQ(::umount(bound.c_str()), 0) << std::strerror(errno);
}

// A music folder removed and added again through a link to it (the home "Music" that leads
// to the data disk it was picked on before) takes the spelling its history has: plays and
// ratings are under those paths. Without any history the folder is listed as picked.
TEST(FolderScan, AFolderAddedAgainThroughALinkKeepsItsHistorysPaths) {
    Stores s;
    put_audio(s.dir / "data" / "Music" / "Rock" / "a.wav");
    put_audio(s.dir / "data" / "Music" / "b.wav");
    put_audio(s.dir / "data" / "Other" / "c.wav");
    const fs::path disk = fs::canonical(s.dir / "data" / "Music");
    fs::create_directories(s.dir / "home");
    fs::create_directory_symlink(disk, s.dir / "home" / "Music");
    fs::create_directory_symlink(disk.parent_path() / "Other", s.dir / "home" / "Other");
    const fs::path link = fs::canonical(s.dir / "home") / "Music";
    auto add = [&](const fs::path& f) {
        return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", f.string()}}).ok;
    };
    ASSERT_TRUE(add(disk));
    auto stats = s.app.state().get<stats::StatsDatabase>();
    const std::string played = (disk / "Rock" / "a.wav").string();
    stats->locked([&](sqlite::Connection& c) {
        c.prepare("INSERT INTO track_stats (path, play_count, rating) VALUES (?1, 3, 5)").bind(1, played).run();
    });
    ASSERT_TRUE(test::invoke(s.app, "library_remove_folder", json{{"path", disk.string()}}).ok);
    ASSERT_EQ(s.library->track_count(), 0);

    ASSERT_TRUE(add(link));
    EXPECT_EQ(s.library->get_folders(), std::vector<std::string>{disk.string()});
    EXPECT_TRUE(s.library->has_track(played));
    EXPECT_TRUE(s.library->has_track((disk / "b.wav").string()));
    EXPECT_EQ(s.library->track_count(), 2);

    // Nothing of that folder was ever played: it stays as picked.
    ASSERT_TRUE(add(s.dir / "home" / "Other"));
    auto folders = s.library->get_folders();
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{disk.string(), (link.parent_path() / "Other").string()}));
}

// A link in one music folder to another listed folder, to a folder or file inside one, or up to a
// listed folder that holds this one, leads to tracks that folder's own scan keeps: each file
// is one track under its own folder's path, whichever folder is scanned first, and a row
// an earlier scan made through such a link goes, its history to the file's own row.
TEST(FolderScan, ALinkIntoAnotherListedFolderCountsNoTrackTwice) {
    for (const bool home_first : {true, false}) {
        SCOPED_TRACE(home_first ? "home first" : "disk first");
        Stores s;
        put_audio(s.dir / "home" / "Music" / "own.wav");
        put_audio(s.dir / "nas" / "music" / "a.wav");
        put_audio(s.dir / "nas" / "music" / "Jazz" / "b.wav");
        put_audio(s.dir / "nas" / "music" / "Rock" / "c.wav");
        const fs::path home = fs::canonical(s.dir / "home" / "Music");
        const fs::path nas = fs::canonical(s.dir / "nas" / "music");
        fs::create_directory_symlink(nas, home / "NAS");
        fs::create_directory_symlink(nas / "Jazz", home / "Jazz");
        fs::create_directory_symlink(nas, nas / "Rock" / "up");
        fs::create_symlink(nas / "a.wav", home / "fav.wav");
        fs::create_directory_symlink(s.dir / "outside", home / "Outside");
        put_audio(s.dir / "outside" / "d.wav");

        // What a scan made before the folders were told apart: the disk's files a second
        // time, one of them played and rated under its path through the link.
        auto stats = s.app.state().get<stats::StatsDatabase>();
        const std::string linked = (home / "NAS" / "Rock" / "c.wav").string();
        if (!home_first) {
            ASSERT_TRUE(test::invoke(s.app, "library_add_folder_with_progress", json{{"path", home.string()}}).ok);
            ASSERT_TRUE(s.library->has_track(linked));
            stats->locked([&](sqlite::Connection& c) {
                c.prepare("INSERT INTO track_stats (path, play_count, rating) VALUES (?1, 7, 4)").bind(1, linked).run();
            });
        }
        for (const fs::path& f : home_first ? std::vector{home, nas, home} : std::vector{nas, home, nas})
            ASSERT_TRUE(test::invoke(s.app, "library_add_folder_with_progress", json{{"path", f.string()}}).ok) << f;
        ASSERT_TRUE(test::invoke(s.app, "library_add_folder_with_progress", json{{"path", (nas / "Rock").string()}}).ok);

        std::set<std::string> paths;
        for (const auto& t : s.library->get_all_tracks()) paths.insert(t.path);
        EXPECT_EQ(paths, (std::set<std::string>{(home / "own.wav").string(), (home / "Outside" / "d.wav").string(),
                                                (nas / "a.wav").string(), (nas / "Jazz" / "b.wav").string(),
                                                (nas / "Rock" / "c.wav").string()}));
        if (!home_first) {
            EXPECT_EQ(stats->locked([&](sqlite::Connection& c) {
                auto st = c.prepare("SELECT play_count || ',' || rating FROM track_stats WHERE path = ?1");
                st.bind(1, (nas / "Rock" / "c.wav").string());
                return st.step() ? st.text(0) : std::string("none");
            }),
                      "7,4");
            const auto relinked = s.app.wait_event("tracks_relinked", 0);
            ASSERT_TRUE(relinked);
            EXPECT_TRUE(std::find((*relinked)["pairs"].begin(), (*relinked)["pairs"].end(),
                                  json{{"old_path", linked}, {"new_path", (nas / "Rock" / "c.wav").string()}}) !=
                        (*relinked)["pairs"].end())
                << relinked->dump();
        }

        // Without the other folder listed the link is the way to its files again.
        ASSERT_TRUE(test::invoke(s.app, "library_remove_folder", json{{"path", (nas / "Rock").string()}}).ok);
        ASSERT_TRUE(test::invoke(s.app, "library_remove_folder", json{{"path", nas.string()}}).ok);
        ASSERT_TRUE(test::invoke(s.app, "library_add_folder_with_progress", json{{"path", home.string()}}).ok);
        EXPECT_EQ(s.library->track_count(), 5);
        for (const auto& t : s.library->get_all_tracks()) EXPECT_TRUE(t.path.starts_with(home.string() + "/")) << t.path;
    }
}

// A row made through a link into another music folder whose share is away (the link leads
// to its empty mount point) waits for the share to come back to take its history there; one
// whose file was deleted from the share goes.
TEST(FolderScan, ATrackListedThroughALinkWaitsForItsShareToHandItsHistoryOver) {
    Stores s;
    put_audio(s.dir / "home" / "Music" / "own.wav");
    put_audio(s.dir / "nas" / "music" / "Rock" / "c.wav");
    put_audio(s.dir / "nas" / "music" / "d.wav");
    const fs::path home = fs::canonical(s.dir / "home" / "Music");
    const fs::path nas = fs::canonical(s.dir / "nas" / "music");
    fs::create_directory_symlink(nas, home / "NAS");
    auto add = [&](const fs::path& f) {
        return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", f.string()}}).ok;
    };
    ASSERT_TRUE(add(home));
    const std::string linked = (home / "NAS" / "Rock" / "c.wav").string();
    const std::string deleted = (home / "NAS" / "d.wav").string();
    ASSERT_TRUE(s.library->has_track(linked));
    auto stats = s.app.state().get<stats::StatsDatabase>();
    stats->locked([&](sqlite::Connection& c) {
        c.prepare("INSERT INTO track_stats (path, play_count) VALUES (?1, 7)").bind(1, linked).run();
    });
    ASSERT_TRUE(add(nas));

    fs::rename(nas, s.dir / "nas" / "away");
    fs::create_directory(nas);
    ASSERT_TRUE(add(home));
    EXPECT_TRUE(s.library->has_track(linked));
    EXPECT_TRUE(s.library->has_track(deleted));

    fs::remove(nas);
    fs::rename(s.dir / "nas" / "away", nas);
    fs::remove(nas / "d.wav");
    ASSERT_TRUE(add(home));
    EXPECT_FALSE(s.library->has_track(linked));
    EXPECT_FALSE(s.library->has_track(deleted));
    EXPECT_EQ(stats->locked([&](sqlite::Connection& c) {
        auto st = c.prepare("SELECT play_count FROM track_stats WHERE path = ?1");
        st.bind(1, (nas / "Rock" / "c.wav").string());
        return st.step() ? st.i64(0) : -1;
    }),
              7);
}

TEST(FolderScan, ConcurrentScansRunOneAfterTheOther) {
    Stores s;
    for (int i = 0; i < 30; ++i) {
        put_audio(s.dir / "x" / ("x" + std::to_string(i) + ".wav"));
        put_audio(s.dir / "y" / ("y" + std::to_string(i) + ".wav"));
    }
    std::vector<std::thread> scans;
    for (auto f : {"x", "y", "x"})
        scans.emplace_back([&, f] {
            EXPECT_EQ(test::invoke(s.app, "library_add_folder_with_progress", json{{"path", (s.dir / f).string()}})
                          .value(),
                      30);
        });
    for (auto& t : scans) t.join();
    // Each scan's events, from "started" to "completed", stand together.
    std::string open_folder;
    for (const auto& e : progress_events(s.app)) {
        if (e["status"] == "started") {
            EXPECT_EQ(open_folder, "");
            open_folder = e["folder"];
        } else if (e["status"] == "completed") {
            open_folder.clear();
        } else if (!e["current"].get<std::string>().empty()) {
            EXPECT_EQ(e["current"].get<std::string>().rfind(open_folder, 0), 0u);
        }
    }
    EXPECT_EQ(s.library->get_all_tracks().size(), 60u);
}

namespace {

// An application whose events may start work of their own, as the page does in answer.
struct HookedApp : test::TestApp {
    std::function<void(std::string_view, const json&)> on_event;
    void emit(std::string_view event, const json& payload) noexcept override {
        test::TestApp::emit(event, payload);
        if (on_event) on_event(event, payload);
    }
};

}  // namespace

// The folder list keeps its remove button while a rescan runs. A removal that went ahead
// mid-scan was undone by the scan's own last write, which recorded the folder again with
// the tracks it had read: the folder the user had just removed came back.
TEST(FolderScan, AFolderRemovedDuringItsRescanStaysRemoved) {
    test::TempDir dir;
    HookedApp app;
    auto library = library::open_library_db(dir / "db");
    app.state().manage(library);
    app.state().manage(std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir / "db")));
    app.state().manage(stats::create_stats_database(dir / "db", {.start_maintenance = false}));
    const auto folder = dir / "m";
    std::vector<fs::path> files;
    for (int i = 0; i < 300; ++i) files.push_back(folder / ("t" + std::to_string(i) + ".wav"));
    for (const auto& f : files) put_audio(f);
    const std::optional<json> args = json{{"path", folder.string()}};
    ASSERT_EQ(test::invoke(app, "library_add_folder_with_progress", args).value(), 300);

    // Every file changed since: the rescan reads them all again.
    const auto later = fs::last_write_time(files[0]) + std::chrono::seconds(5);
    for (const auto& f : files) fs::last_write_time(f, later);
    std::thread remover;
    std::atomic<bool> asked{false};
    test::Answer removed;
    app.on_event = [&](std::string_view event, const json& payload) {
        if (event != "library_scan_progress" || payload.value("status", "") != "scanning" || asked.exchange(true)) return;
        remover = std::thread([&] { removed = test::invoke(app, "library_remove_folder", args); });
    };
    ASSERT_TRUE(test::invoke(app, "library_add_folder_with_progress", args).ok);
    ASSERT_TRUE(remover.joinable());
    remover.join();
    ASSERT_TRUE(removed.ok) << removed.text;

    EXPECT_EQ(test::invoke(app, "library_get_folders").value(), json::array());
    EXPECT_EQ(library->track_count(), 0);
}

// A track saved or renamed while a rescan runs, after the scan read it and before it wrote
// its row, keeps the row its save or rename gave it. The scan's later write put back the
// tags it had read, and a row under the old name beside the renamed one, for a file that
// was no longer there.
TEST(FolderScan, ATrackSavedOrRenamedDuringARescanKeepsTheRowItsChangeGaveIt) {
    test::TempDir dir;
    HookedApp app;
    auto library = library::open_library_db(dir / "db");
    const auto folder = dir / "m";
    fs::create_directories(folder);
    auto retitle = [](const fs::path& track, const std::string& title) {
        taglib::TagFile file(track.string());
        auto tag = file.primary_tag_for_writing();
        ASSERT_TRUE(tag);
        tag->set_title(title);
        ASSERT_TRUE(file.save_primary_tag());
    };
    for (const char* name : {"a.flac", "b.flac", "c.flac"}) {
        ASSERT_TRUE(test::make_with_ffmpeg(folder / name, {.seconds = 0.3}, "-map_metadata -1"));
        retitle(folder / name, "Alt");
    }
    auto scan = [&] {
        std::int64_t t = 0;  // 100 ms between readings: every file is announced
        library::ScanProgress progress(app, [&t] { return t += 100'000'000; });
        return library::scan_folder_into_library(*library, folder.string(), {}, progress);
    };
    ASSERT_EQ(scan(), 3u);
    const auto later = fs::last_write_time(folder / "a.flac") + std::chrono::seconds(5);
    for (const char* name : {"a.flac", "b.flac", "c.flac"}) fs::last_write_time(folder / name, later);

    // The announcement of the third file comes once the first two are read, and the scan
    // writes no row before the third is read too.
    std::vector<std::string> announced;
    std::string saved, renamed_from, renamed_to;
    app.on_event = [&](std::string_view event, const json& payload) {
        if (event != "library_scan_progress" || payload.value("status", "") != "scanning") return;
        announced.push_back(payload.value("current", ""));
        if (payload.value("done", 0) != 2 || !saved.empty()) return;
        // As the tag writer saves: a new file over the old one, then the row read again.
        saved = announced.at(0);
        const fs::path copy = folder / ".copy.flac";
        fs::copy_file(saved, copy);
        retitle(copy, "Neu");
        fs::rename(copy, saved);
        library->upsert_track(saved);
        // As a rename does: the file, then its row.
        renamed_from = announced.at(1);
        renamed_to = (folder / "umbenannt.flac").string();
        fs::rename(renamed_from, renamed_to);
        library->rename_path(renamed_from, renamed_to);
    };
    scan();
    ASSERT_FALSE(saved.empty()) << "the third file was never announced";

    std::map<std::string, std::optional<std::string>> titles;
    for (const auto& row : library->get_all_tracks()) titles[row.path] = row.title;
    EXPECT_EQ(titles.size(), 3u);
    EXPECT_EQ(titles[saved], "Neu");
    EXPECT_EQ(titles.count(renamed_from), 0u);
    EXPECT_EQ(titles.count(renamed_to), 1u);
}

// A folder removed while the pass that followed its scan is under way: the pass decodes
// none of the removed tracks it has not reached (on a large folder, minutes of every core
// for files the user no longer wants), while a track that was played, whose statistics stay,
// is still fingerprinted, as every later pass would take it.
TEST(FolderScan, AFolderRemovedAsItsFingerprintPassStartsIsNotDecoded) {
    test::TempDir dir;
    HookedApp app;
    auto library = library::open_library_db(dir / "db");
    auto stats = stats::create_stats_database(dir / "db", {.start_maintenance = false});
    app.state().manage(library);
    app.state().manage(std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir / "db")));
    app.state().manage(stats);
    app.state().manage(std::make_shared<library::FingerprintJob>());
    const auto folder = dir / "m";
    fs::create_directories(folder);
    std::vector<std::string> paths;
    for (int i = 0; i < 12; ++i) {
        const auto p = folder / ("t" + std::to_string(i) + ".wav");
        test::write_wav(p, {.seconds = 3, .frequency = 150.0 + 40 * i, .sample_rate = 11025, .channels = 1});
        paths.push_back(p.string());
    }
    const std::string played = paths[7];
    stats->locked([&](sqlite::Connection& c) {
        c.exec("INSERT INTO track_stats (path, play_count) VALUES (" + sqlite::quote_literal(played) + ", 1)");
    });
    const std::optional<json> args = json{{"path", folder.string()}};
    std::atomic<bool> asked{false};
    test::Answer removed;
    // The pass's first status leaves before its workers take their first track.
    app.on_event = [&](std::string_view event, const json& payload) {
        if (event != "fingerprint:progress" || !payload.value("running", false) || asked.exchange(true)) return;
        removed = test::invoke(app, "library_remove_folder", args);
    };
    ASSERT_EQ(test::invoke(app, "library_add_folder_with_progress", args).value(), 12);
    ASSERT_TRUE(test::wait_until([&] { return fingerprint_passes_ended(app) == 1; }, test::kProgramPatience));
    ASSERT_TRUE(removed.ok) << removed.text;
    ASSERT_EQ(library->track_count(), 0);

    auto handled = stats->locked([&](sqlite::Connection& c) {
        std::vector<std::string> out;
        auto st = c.prepare("SELECT path FROM track_fingerprints ORDER BY path");
        while (st.step()) out.push_back(st.text(0));
        return out;
    });
    EXPECT_EQ(handled, std::vector<std::string>{played});
    // The pass ends as a pass that got through its list.
    json last;
    for (const auto& e : app.events())
        if (e.name == "fingerprint:progress") last = e.payload;
    EXPECT_EQ(last["done"], last["total"]);
}

// Taking a kind of file out of the accepted extensions (the videos beside the music, the
// sidecar clips of a rip) and rescanning takes those files' rows out of the library: they
// stayed listed for good, as the scan now passed them over and never found them gone.
// Their statistics stay, as a gone file's do.
TEST(FolderScan, ARescanAfterTheExtensionsChangedDropsTheFilesNoLongerAccepted) {
    Stores s;
    auto settings = s.app.state().get<settings::SettingsDatabase>();
    const auto folder = s.dir / "m";
    put_audio(folder / "song.wav");
    fs::create_directories(folder / "sub");
    ASSERT_TRUE(test::make_with_ffmpeg(folder / "clip.aif", {.seconds = 0.05}));
    ASSERT_TRUE(test::make_with_ffmpeg(folder / "sub" / "other.AIF", {.seconds = 0.05}, "-f aiff"));
    auto add = [&] { return test::invoke(s.app, "library_add_folder_with_progress", json{{"path", folder.string()}}); };
    auto paths = [&] {
        std::set<std::string> out;
        for (const auto& t : s.library->get_all_tracks()) out.insert(fs::path(t.path).filename().string());
        return out;
    };
    ASSERT_EQ(add().value(), 3);
    ASSERT_EQ(paths(), (std::set<std::string>{"song.wav", "clip.aif", "other.AIF"}));

    ASSERT_TRUE(test::invoke(s.app, "save_setting", json{{"key", "audio_extensions"}, {"value", "wav, mp3"}}).ok);
    ASSERT_TRUE(add().ok);
    EXPECT_EQ(paths(), (std::set<std::string>{"song.wav"}));
    EXPECT_EQ(test::invoke(s.app, "library_get_folders").value(), json::array({folder.string()}));

    // Taken in again, they come back.
    ASSERT_TRUE(test::invoke(s.app, "save_setting", json{{"key", "audio_extensions"}, {"value", "wav,aif"}}).ok);
    ASSERT_EQ(add().value(), 3);
    EXPECT_EQ(paths().size(), 3u);
}

namespace {

// Without FFmpeg's libraries the length of a file whose headers only guess it (a VBR MP3
// without a frame count) cannot be counted: its row keeps the guess and no mark, so that
// the next scan, with the libraries there, reads the file again and counts it. A file whose
// headers state its length keeps its mark and is not read again. Run in a process of its
// own: the libraries are looked for once per process.
[[noreturn]] void scan_without_the_decoding_libraries(const fs::path& dir) {
    std::string wrong;
    {
        media::set_soname_for_tests(media::Library::avcodec, "libavcodec-absent.so.59");
        auto db = library::open_library_db(dir / "db");
        test::TestApp app;
        library::ScanProgress progress(app, [] { return std::int64_t{5'000'000'000}; });
        const auto folder = (dir / "music").string();
        if (library::scan_folder_into_library(*db, folder, {}, progress) != 2) wrong += "first scan wrote no 2 rows\n";
        bool changed = false;
        std::vector<std::string> rewritten;
        library::scan_folder_into_library(*db, folder, {}, progress, &changed, &rewritten);
        if (!changed) wrong += "the guessed length was not read again\n";
        if (!rewritten.empty()) wrong += "taken for new content: " + testing::PrintToString(rewritten) + "\n";
        std::vector<std::string> unmarked;
        for (const auto& f : db->files_below(folder))
            if (!f.mark) unmarked.push_back(fs::path(f.path).filename().string());
        if (unmarked != std::vector<std::string>{"guessed.mp3"}) wrong += "unmarked: " + testing::PrintToString(unmarked) + "\n";
    }
    std::fputs(wrong.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(wrong.empty() ? 0 : 1);
}

}  // namespace

TEST(FolderScan, ALengthTheDecodersCouldNotCountIsReadAgainByTheNextScan) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::TempDir dir;
    fs::create_directories(dir / "music");
    // Noise, then silence: frames of very different rates, which the first one's cannot count.
    ASSERT_EQ(test::run_shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i anoisesrc=d=4:a=0.8:r=44100 "
                              "-f lavfi -i anullsrc=r=44100:cl=mono:d=4 -filter_complex '[0][1]concat=n=2:v=0:a=1' "
                              "-ac 1 -c:a libmp3lame -q:a 2 -write_xing 0 '" +
                              (dir / "music" / "guessed.mp3").string() + "'"),
              0);
    put_audio(dir / "music" / "stated.wav");
    EXPECT_EXIT(scan_without_the_decoding_libraries(dir.path()), testing::ExitedWithCode(0), "");
}
