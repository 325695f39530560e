// The user's own place for files the usual folders cannot take: in a folder every local
// user can write into, only what is this user's alone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/folders.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

// Each row gets a fresh folder tree, points TMPDIR and perhaps XDG_RUNTIME_DIR into it, plants
// what the row asks for at the user's name, then checks the answered path, its type and its mode,
// or the refusal.
TEST(PrivateTempFolder, IsTheUsersAloneAndNeverWhatSomeoneElseLeftAtItsName) {
    const std::string per_user = std::string(platform::kAppId) + "-" + std::to_string(::geteuid());
    enum class Before { nothing, open_folder, link };
    struct Case {
        const char* what;
        const char* runtime;  // XDG_RUNTIME_DIR below the test's folder; "rel" a relative one
        Before before;        // what the temporary folder holds at the user's name
        const char* answer;   // the folder answered, below the test's folder; null: refused
        platform::TempFiles files = platform::TempFiles::small;
    };
    // The rows keep bare pointers into these two strings, so both must outlive the table.
    const std::string own = "temp/" + per_user;
    const std::string in_runtime = "run/" + std::string(platform::kAppId);
    const Case cases[] = {
        {"the session's runtime folder comes first", "run", Before::link, in_runtime.c_str()},
        {"a relative runtime folder is none", "rel", Before::nothing, own.c_str()},
        {"large files never go to the runtime folder", "run", Before::nothing, own.c_str(), platform::TempFiles::large},
        {"made when missing", nullptr, Before::nothing, own.c_str()},
        {"an earlier run's folder open to others is taken back", nullptr, Before::open_folder, own.c_str()},
        {"a link at the user's name is refused", nullptr, Before::link, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir tmp;
        fs::create_directories(tmp.path() / "temp");
        fs::create_directories(tmp.path() / "run");
        fs::create_directories(tmp.path() / "elsewhere");
        test::EnvGuard temp("TMPDIR", (tmp.path() / "temp").c_str());
        // "rel" becomes the bare value "run", which names no place below the test's folder; a row
        // without a runtime folder hands the guard null, not this empty string.
        const std::string runtime = !c.runtime ? "" : std::string(c.runtime) == "rel" ? "run" : (tmp.path() / "run").string();
        test::EnvGuard run("XDG_RUNTIME_DIR", c.runtime ? runtime.c_str() : nullptr);
        const fs::path at = tmp.path() / "temp" / per_user;
        if (c.before == Before::open_folder) {
            fs::create_directory(at);
            // Creation is subject to the umask, so 0777 is set in a step of its own; the 0700
            // expected below then proves the bits were tightened.
            fs::permissions(at, fs::perms::all);
        } else if (c.before == Before::link) {
            // The target is a real directory, so a check that follows links would accept it.
            fs::create_directory_symlink(tmp.path() / "elsewhere", at);
        }
        auto got = platform::private_temp_folder(c.files);
        if (!c.answer) {
            EXPECT_FALSE(got) << got.value();
            // Nothing may have been created through the link before the refusal.
            EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got.value(), tmp.path() / c.answer);
        struct stat st {};
        // lstat looks at the entry itself: an answered link would fail S_ISDIR, where stat would
        // report its target.
        ASSERT_EQ(::lstat(got.value().c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}
