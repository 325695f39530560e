// Files written where the user points (playlists, lyrics, the ratings CSV) onto a disk
// that fills up part way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "library/library_database.hpp"
#include "stats/stats_fixture.hpp"
#include "support/private_network.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

namespace {

// Writes into `file` until the disk takes no byte more.
void fill_up(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The exports that write a file the user names: its name, the command, the argument that
// names the file, and the command's other arguments.
struct ExportCase {
    const char* name;
    const char* command;
    const char* key;
    json args;
};

// A program with one track to export, and an empty folder for the exports.
struct ExportFolder {
    stats::test::StoreApp store;
    fs::path out = store.dir / "out";
    ExportFolder() {
        store.app.state().manage(library::open_library_db(store.dir / "library"));
        stats::test::add_track(*store.db, "/music/a.mp3", 1, 4);
        fs::create_directories(out);
    }
};

std::vector<ExportCase> export_cases() {
    return {
        {"list.m3u", "write_text_file", "path", {{"contents", "#EXTM3U\n/music/a.mp3\n"}}},
        {"list.pls", "save_playlist_pls", "path", {{"tracks", {{{"path", "/music/a.mp3"}, {"title", "A"}}}}}},
        {"ratings.csv", "export_ratings_csv", "csvPath", json::object()},
    };
}

}  // namespace

// A file saved again onto a stick that is full fails with the disk's reason and leaves the
// earlier file as it was, with nothing of the attempt beside it; once there is room again
// the same save replaces it.
TEST(UserFileExports, AFullDiskKeepsTheEarlierFile) {
    MAVELIN_IN_PRIVATE_NETWORK();
    stats::test::StoreApp s;
    s.app.state().manage(library::open_library_db(s.dir / "library"));
    const auto stick = s.dir / "stick";
    fs::create_directories(stick);
    ASSERT_EQ(::mount("tmpfs", stick.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);

    json tracks = json::array();
    for (int i = 0; i < 300; ++i) {
        const std::string path = "/music/" + std::string(200, 'a') + std::to_string(i) + ".mp3";
        tracks.push_back({{"path", path}, {"title", "Titel"}, {"duration", 200.0}});
        stats::test::add_track(*s.db, path, 1, 4);
    }
    struct Case {
        const char* name;
        const char* command;
        json args;
        const char* error;
    } cases[] = {
        {"list.m3u", "write_text_file", {{"contents", std::string(100000, 'm')}},
         "No space left on device (os error 28)"},
        {"list.pls", "save_playlist_pls", {{"tracks", tracks}},
         "Failed to write header: No space left on device (os error 28)"},
        {"ratings.csv", "export_ratings_csv", json::object(), "Write error: No space left on device (os error 28)"},
    };
    for (auto& c : cases) {
        const auto target = stick / c.name;
        test::write_file(target, "the earlier file");
        c.args[std::string(c.command) == "export_ratings_csv" ? "csvPath" : "path"] = target.string();
    }
    fill_up(stick / "filler");
    std::vector<std::pair<std::string, test::Answer>> full;
    std::vector<std::string> kept;
    for (const auto& c : cases) {
        full.emplace_back(c.name, test::invoke(s.app, c.command, std::optional<json>(std::in_place, c.args)));
        kept.push_back(test::read_file(stick / c.name));
    }
    const auto names = names_in(stick);
    fs::remove(stick / "filler");
    std::vector<test::Answer> roomy;
    std::vector<std::uintmax_t> sizes;
    for (const auto& c : cases) {
        roomy.push_back(test::invoke(s.app, c.command, std::optional<json>(std::in_place, c.args)));
        sizes.push_back(fs::file_size(stick / c.name));
    }
    const auto names_after = names_in(stick);
    ASSERT_EQ(::umount(stick.c_str()), 0) << std::strerror(errno);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(full[i].second.error(), cases[i].error);
        EXPECT_EQ(kept[i], "the earlier file");
        EXPECT_TRUE(roomy[i].ok) << roomy[i].text;
        EXPECT_GT(sizes[i], 60000u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"filler", "list.m3u", "list.pls", "ratings.csv"}));
    EXPECT_EQ(names_after, (std::vector<std::string>{"list.m3u", "list.pls", "ratings.csv"}));
}

// The replacement takes the place of the file the user's name leads to: a link stays a link
// to the new content, a file kept private or shared keeps its mode, its owner and its group
// (another user's in a folder several share, which root here may give back), and a pipe is
// refused rather than replaced by a file.
TEST(UserFileExports, AReplacedFileKeepsItsLinkAndMode) {
    ExportFolder f;
    auto& s = f.store;
    const auto& out = f.out;
    for (auto c : export_cases()) {
        SCOPED_TRACE(c.name);
        const auto real = out / (std::string("real-") + c.name);
        const auto link = out / c.name;
        test::write_file(real, "the earlier file");
        ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
        ASSERT_EQ(::chown(real.c_str(), 4241, 4242), 0);
        fs::create_symlink(real, link);
        c.args[c.key] = link.string();
        const auto r = test::invoke(s.app, c.command, std::optional<json>(std::in_place, c.args));
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_NE(test::read_file(real).find("/music/a.mp3"), std::string::npos);
        EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        struct stat st {};
        ASSERT_EQ(::stat(real.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4241u);
        EXPECT_EQ(st.st_gid, 4242u);

        const auto pipe = out / (std::string("pipe-") + c.name);
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        c.args[c.key] = pipe.string();
        EXPECT_EQ(test::invoke(s.app, c.command, std::optional<json>(std::in_place, c.args)).error(),
                  "Exportziel ist keine gewöhnliche Datei: „" + pipe.string() + "“");
        EXPECT_TRUE(fs::is_fifo(pipe));
    }
    EXPECT_EQ(names_in(out).size(), 9u);
}

// An export of the same file that a crash or a kill cut short left its temporary file beside
// it; the next export of that file takes it away, and nothing of another file's.
TEST(UserFileExports, AnExportAgainTakesAwayWhatACutShortOneLeftBeside) {
    ExportFolder f;
    auto& s = f.store;
    const auto& out = f.out;
    for (auto c : export_cases()) {
        SCOPED_TRACE(c.name);
        const auto target = out / c.name;
        const auto left = out / (std::string(c.name) + ".tmp-2718281828");
        const auto others = out / (std::string("other-") + c.name + ".tmp-5");
        test::write_file(left, "half an export");
        test::write_file(others, "another file's");
        c.args[c.key] = target.string();
        const auto r = test::invoke(s.app, c.command, std::optional<json>(std::in_place, c.args));
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_NE(test::read_file(target).find("/music/a.mp3"), std::string::npos);
        EXPECT_FALSE(fs::exists(left));
        EXPECT_TRUE(fs::exists(others));
    }
    EXPECT_EQ(names_in(out).size(), 6u);
}

// A name that fills its folder entry (255 bytes) leaves no room behind it for the temporary
// file's mark: the export writes the file all the same, and takes along what a cut-short
// export of that same file left.
TEST(UserFileExports, ANameThatFillsTheFolderEntryIsWritten) {
    ExportFolder f;
    auto& s = f.store;
    const auto& out = f.out;
    for (auto c : export_cases()) {
        SCOPED_TRACE(c.name);
        // The "ä" straddles the byte where the temporary name has to be cut.
        const std::string name = std::string(239, 'n') + "ä" + std::string(255 - 241 - std::strlen(c.name), 'm') + c.name;
        ASSERT_EQ(name.size(), 255u);
        const auto target = out / name;
        const auto left = out / (std::string(239, 'n') + ".tmp-2718281828");
        test::write_file(left, "half an export");
        c.args[c.key] = target.string();
        const auto r = test::invoke(s.app, c.command, std::optional<json>(std::in_place, c.args));
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_NE(test::read_file(target).find("/music/a.mp3"), std::string::npos);
        EXPECT_FALSE(fs::exists(left));
    }
    EXPECT_EQ(names_in(out).size(), 3u);
}
