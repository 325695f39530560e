#pragma once
// Small databases and files of a data folder, written the way the stores would leave them.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/sqlite/log_tie.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace mavelin::test::dbfix {

namespace fs = std::filesystem;

// Ends the process as kill -9 does: no destructor runs, so no store is closed and
// checkpointed on the way out.
[[noreturn]] inline void die_by_sigkill() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
}

// Runs `work` in a child process, which ends it with die_by_sigkill() while it still holds
// what it opened: the files stay exactly as a program killed with kill -9 leaves them.
// `parent`, when given, runs here while the child works.
inline void killed_after(const std::function<void()>& work, const std::function<void(pid_t child)>& parent = {}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        try {
            work();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(5);
    }
    if (parent) parent(pid);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with " << status;
}

// Runs `work` in a child process and, once it is done and while the child still holds what it
// opened, `meanwhile` here; then ends the child as kill -9 does.
inline void killed_once_done(const std::function<void()>& work, const std::function<void()>& meanwhile) {
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    killed_after([&] {
        ::close(done[0]);
        work();
        ASSERT_EQ(::write(done[1], "x", 1), 1);
        ::close(done[1]);
        // Held until the parent ends it.
        for (;;) ::pause();
    }, [&](pid_t child) {
        ::close(done[1]);
        pollfd ready{done[0], POLLIN, 0};
        char byte = 0;
        const bool worked = ::poll(&ready, 1, static_cast<int>(kProgramPatience.count())) == 1 &&
                            ::read(done[0], &byte, 1) == 1;
        ::close(done[0]);
        EXPECT_TRUE(worked) << "the child did not get its work done";
        if (worked) meanwhile();
        ::kill(child, SIGKILL);
    });
}

// A read-write connection as the stores open theirs: in WAL mode, its log tied to the file.
inline sqlite::Connection store_connection(const fs::path& db) {
    auto c = sqlite::Connection::open(db.string());
    sqlite::tie_log_to_file(c);
    return c;
}

inline bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// The statistics table of the earliest version whose files the store still opens.
inline constexpr const char* kEarliestTrackStats =
    "CREATE TABLE IF NOT EXISTS track_stats (path TEXT PRIMARY KEY, title TEXT, artist TEXT, album TEXT, "
    "play_count INTEGER DEFAULT 0, skip_count INTEGER DEFAULT 0, complete_count INTEGER DEFAULT 0, "
    "total_play_time REAL DEFAULT 0.0, duration REAL DEFAULT 0.0, first_played TEXT, last_played TEXT, "
    "rating INTEGER DEFAULT 0)";

// A statistics database of that version with `rows` rows in track_stats.
inline void make_stats(const fs::path& p, int rows = 0) {
    fs::create_directories(p.parent_path());
    auto c = sqlite::Connection::open(p.string());
    c.exec(kEarliestTrackStats);
    for (int i = 0; i < rows; ++i)
        c.prepare("INSERT INTO track_stats (path, play_count) VALUES (?1, ?2)")
            .bind_all("/music/" + std::to_string(i) + ".flac", i)
            .run();
}

inline void make_library(const fs::path& p, int tracks = 0, int folders = 0) {
    fs::create_directories(p.parent_path());
    auto c = sqlite::Connection::open(p.string());
    c.exec("CREATE TABLE IF NOT EXISTS library_tracks (id INTEGER PRIMARY KEY, path TEXT);"
           "CREATE TABLE IF NOT EXISTS library_folders (path TEXT PRIMARY KEY)");
    for (int i = 0; i < tracks; ++i) c.prepare("INSERT INTO library_tracks (path) VALUES (?1)").bind(1, "/m/" + std::to_string(i)).run();
    for (int i = 0; i < folders; ++i) c.prepare("INSERT INTO library_folders VALUES (?1)").bind(1, "/f/" + std::to_string(i)).run();
}

inline void make_settings(const fs::path& p, std::initializer_list<std::pair<std::string, std::string>> rows) {
    fs::create_directories(p.parent_path());
    auto c = sqlite::Connection::open(p.string());
    c.exec("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    for (const auto& [k, v] : rows) c.prepare("INSERT OR REPLACE INTO settings VALUES (?1, ?2)").bind_all(k, v).run();
}

inline std::int64_t count(const fs::path& db, std::string_view sql) {
    auto c = sqlite::Connection::open(db.string(), {.read_only = true, .create = false, .pragmas = false});
    return c.query_int(sql).value_or(-1);
}

inline std::optional<std::string> setting(const fs::path& db, const std::string& key) {
    auto c = sqlite::Connection::open(db.string(), {.read_only = true, .create = false, .pragmas = false});
    auto st = c.prepare("SELECT value FROM settings WHERE key = ?1");
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

// Checkpoints and closes so the file alone holds the database (for compressing it).
inline std::string file_bytes_of_db(const fs::path& p) {
    {
        auto c = sqlite::Connection::open(p.string(), {.pragmas = false});
        c.exec("PRAGMA journal_mode = DELETE");
    }
    return read_file(p);
}

inline std::string gzip(std::string_view data) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

inline bool any_name_ends_with(const fs::path& folder, std::string_view suffix) {
    for (const auto& n : names_in(folder))
        if (std::string_view(n).ends_with(suffix)) return true;
    return false;
}

// Captures what the start-up steps print.
struct Output {
    std::string out, err;
};
template <class F>
Output capture(F&& f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    Output o;
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

}  // namespace mavelin::test::dbfix
