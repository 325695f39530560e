// The built tool end to end: where it looks, what it writes and prints, and how it
// fails. Each test writes its own small tree.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tool_fixture.hpp"

namespace {

using ipcindex_test::read_file;
using ipcindex_test::run_tool;
using ipcindex_test::TempTree;
using ipcindex_test::without_timestamp;
namespace fs = std::filesystem;

const std::vector<std::pair<std::string, std::string>> kSources = {
    {"backend/src/stats/database.cpp",
     "void create(Db& db) {\n"
     "    db.exec(R\"(\n"
     "        CREATE TABLE IF NOT EXISTS plays (\n"
     "                id INTEGER PRIMARY KEY,\n"
     "                at TEXT DEFAULT (datetime('now'))\n"
     "        );\n"
     "    )\");\n"
     "}\n"},
    {"backend/src/stats/commands.cpp",
     "/// Top tracks.\n"
     "[[mavelin::command]]\n"
     "auto stats_top(StatsDatabase& db, int limit) -> Result<json> {\n"
     "    app.emit(\"stats:changed\", limit);\n"
     "}\n"},
    {"backend/src/audio/engine.cpp",
     "[[mavelin::command]]\r\n"
     "auto Player_Play(Engine& e) -> Result<void> {\r\n"
     "    app.emit(\"stats:changed\", 1); app.emit(\"player:state\", 2);\r\n"
     "}\r\n"},
    {"backend/src/bin/ipcindex/run.cpp", "[[mavelin::command]]\nauto hidden() -> Result<int> {\n"},
    {"backend/src/legacy.cpp", "[[mavelin::command]]\nauto bad\xff() -> Result<int> {\n"},
    {"src/decoy.cpp", "[[mavelin::command]]\nauto decoy() -> Result<int> {\n"},
};

TEST(ToolRun, WritesTheFourDocumentsFromTheRepositoryRoot) {
    TempTree repo;
    repo.write(kSources);
    const auto run = run_tool(repo.root());
    ASSERT_EQ(run.status, 0) << run.err;
    // legacy.cpp is counted though it is not valid UTF-8; bin/ and the outer src/ are not.
    EXPECT_EQ(run.err, "ipcindex: scanning 4 files\n");
    // Events are counted by name: "stats:changed" is sent from two files but counts once, which
    // with "player:state" makes two.
    const fs::path out = repo / "docs/generated";
    EXPECT_EQ(run.out, "ipcindex: wrote 2 commands, 2 events, 1 tables \u2192 " + out.string() + "\n");

    const std::string commands = read_file(out / "commands.md");
    EXPECT_NE(commands.find("| [`Player_Play`](#player_play) | [`audio/engine.cpp:2`]"
                            "(../../backend/src/audio/engine.cpp#L2) |\n"
                            "| [`stats_top`](#stats_top) | [`stats/commands.cpp:3`]"),
              std::string::npos)
        << commands;
    // The signature ends before " {", and no carriage return from the CRLF source may be left in
    // it.
    EXPECT_NE(commands.find("## `Player_Play`\n\n```cpp\nauto Player_Play(Engine& e) -> Result<void>\n```"),
              std::string::npos);
    EXPECT_NE(commands.find("## `stats_top`\n\nTop tracks.\n\n```cpp\n"), std::string::npos);
    EXPECT_EQ(commands.find("decoy"), std::string::npos);
    EXPECT_EQ(commands.find("hidden"), std::string::npos);

    const std::string events = read_file(out / "events.md");
    // Rows are sorted by event name, although engine.cpp sends "stats:changed" first. Two events
    // sent on one source line both count, and the places of one event are listed in path order.
    EXPECT_NE(events.find("| `player:state` | `audio/engine.cpp:3` |\n"
                          "| `stats:changed` | `audio/engine.cpp:3`, `stats/commands.cpp:4` |\n"),
              std::string::npos)
        << events;

    const std::string tables = read_file(out / "tables.md");
    // The statement's indentation is rebuilt, not copied. In the source, the columns stand at 16
    // spaces and the closing bracket at 8; here they stand at 4 and 0. Removing a common indent of
    // 8 would leave the columns at 8 and fail.
    EXPECT_NE(tables.find("Defined in [`backend/src/stats/database.cpp`:3]"
                          "(../../backend/src/stats/database.cpp#L3).\n\n"
                          "```sql\nCREATE TABLE IF NOT EXISTS plays (\n"
                          "    id INTEGER PRIMARY KEY,\n"
                          "    at TEXT DEFAULT (datetime('now'))\n);\n```\n"),
              std::string::npos)
        << tables;

    const std::string readme = read_file(out / "README.md");
    // The time differs from run to run, so only its shape is checked.
    EXPECT_TRUE(std::regex_search(readme, std::regex("\nRegenerated: `\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ`\n")))
        << readme;
    EXPECT_NE(readme.find("(commands.md) \u2014 2 entries\n* [Emitted Events](events.md) \u2014 2 entries\n"
                          "* [SQLite Tables](tables.md) \u2014 1 entries\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(repo / "src/docs"));
}

TEST(ToolRun, InsideTheBackendFolderWritesToTheSamePlace) {
    TempTree repo;
    repo.write(kSources);
    ASSERT_EQ(run_tool(repo.root()).status, 0);
    const fs::path out = repo / "docs/generated";
    std::vector<std::string> first;
    for (const char* name : {"commands.md", "events.md", "tables.md", "README.md"}) {
        // Copies are taken before the second run, which writes to the same files. The timestamp
        // line is dropped because the two runs may fall in different seconds.
        first.push_back(without_timestamp(read_file(out / name)));
    }

    const auto run = run_tool(repo / "backend");
    ASSERT_EQ(run.status, 0) << run.err;
    // The printed path must be the same text as for a start at the root, with no "backend/.." left
    // in it.
    EXPECT_EQ(run.out, "ipcindex: wrote 2 commands, 2 events, 1 tables \u2192 " + out.string() + "\n");
    EXPECT_FALSE(fs::exists(repo / "backend/docs"));
    std::vector<std::string> second;
    for (const char* name : {"commands.md", "events.md", "tables.md", "README.md"}) {
        second.push_back(without_timestamp(read_file(out / name)));
    }
    // A second run over the same tree changes nothing but the timestamp line.
    EXPECT_EQ(first, second);
    // Compares the folder's whole content, so a leftover temporary file would fail the test as
    // well.
    EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(out), fs::directory_iterator()),
              (std::set<fs::path>{out / "README.md", out / "commands.md", out / "events.md", out / "tables.md"}));
}

TEST(ToolRun, NoSourceRootCreatesNothing) {
    TempTree empty;
    ipcindex_test::write_file(empty / "backend", "a file, not the folder");
    const auto run = run_tool(empty.root());
    // Status 1 means that no back end was found; 101, tested further down, means that a step
    // failed after one was found.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ipcindex: could not find backend/src/ \u2014 run from repo root\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(empty / "docs"));
}

// Started in the front end's folder, which has a "src" of its own, the tool must not
// take it for the back end and write an empty index over the committed one.
TEST(ToolRun, TheFrontEndFolderIsNoSourceRoot) {
    TempTree repo;
    repo.write(kSources);
    repo.write({{"frontend/src/routes/+page.svelte", "<script></script>\n"}});
    ASSERT_EQ(run_tool(repo.root()).status, 0);
    // Taken after a good run, so that the failed start below has something it could spoil.
    const std::string before = read_file(repo / "docs/generated/commands.md");

    const auto run = run_tool(repo / "frontend");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "ipcindex: could not find backend/src/ \u2014 run from repo root\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(read_file(repo / "docs/generated/commands.md"), before);
    EXPECT_FALSE(fs::exists(repo / "frontend/docs"));
}

TEST(ToolRun, BackendWithoutSrcWritesZeroCounts) {
    TempTree repo;
    // The back-end folder alone is enough for the tool to accept the place. The missing "src" then
    // yields no files, and the run still succeeds and writes its documents.
    fs::create_directories(repo / "backend");
    const auto run = run_tool(repo.root());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "ipcindex: scanning 0 files\n");
    EXPECT_TRUE(run.out.starts_with("ipcindex: wrote 0 commands, 0 events, 0 tables \u2192 "));
    EXPECT_TRUE(read_file(repo / "docs/generated/tables.md").ends_with("**Count:** 0 tables.\n\n"));
}

TEST(ToolRun, FatalFailuresStopWithStatus101) {
    {
        // "docs" is a file: the output folder cannot be created, nothing is scanned.
        TempTree repo;
        repo.write(kSources);
        ipcindex_test::write_file(repo / "docs", "in the way");
        const auto run = run_tool(repo.root());
        EXPECT_EQ(run.status, 101);
        // Only the beginning is compared, as the system's own error text follows. The absence of
        // "scanning" shows that the output folder is created before the sources are walked.
        EXPECT_TRUE(run.err.starts_with("ipcindex: create docs/generated: ")) << run.err;
        EXPECT_EQ(run.err.find("scanning"), std::string::npos);
        EXPECT_EQ(run.out, "");
    }
    struct Case {
        const char* blocked;  // a folder standing where this document goes
        // Kept apart from the file name because the README's message words it differently.
        const char* label;
        std::vector<const char*> written;
    };
    // The rows follow the order in which the tool writes. A failure stops it at once and leaves
    // the earlier documents in place: with tables.md blocked, commands.md and events.md exist and
    // README.md does not.
    const std::vector<Case> cases = {
        {"commands.md", "write commands.md", {}},
        {"events.md", "write events.md", {"commands.md"}},
        {"tables.md", "write tables.md", {"commands.md", "events.md"}},
        {"README.md", "write generated README", {"commands.md", "events.md", "tables.md"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blocked);
        TempTree repo;
        repo.write(kSources);
        const fs::path out = repo / "docs/generated";
        // Opening a folder for writing fails even for root, so this works where taking away
        // permissions would not.
        fs::create_directories(out / c.blocked);
        const auto run = run_tool(repo.root());
        EXPECT_EQ(run.status, 101);
        EXPECT_EQ(run.err, std::string("ipcindex: scanning 4 files\nipcindex: ") + c.label + ": Is a directory\n");
        EXPECT_EQ(run.out, "");
        std::set<std::string> present;
        for (const auto& e : fs::directory_iterator(out)) {
            // The blocking folder is in the listing too; taking regular files only leaves it out.
            if (e.is_regular_file()) present.insert(e.path().filename().string());
        }
        EXPECT_EQ(present, std::set<std::string>(c.written.begin(), c.written.end()));
    }
}

// A closing line that does not reach its file (a full disk) is no success, though the
// documents are all written.
TEST(ToolRun, AClosingLineThatCannotBeWrittenIsAFailure) {
    TempTree repo;
    repo.write(kSources);
    // /dev/full can be opened, but writes to it fail with "no space left". Since buffered output
    // may report this only when flushed, the tool has to flush and check before it chooses its
    // exit status.
    const auto run = run_tool(repo.root(), "/dev/full");
    EXPECT_EQ(run.status, 101);
    EXPECT_EQ(run.err, "ipcindex: scanning 4 files\nipcindex: write standard output: No space left on device\n");
    EXPECT_TRUE(fs::exists(repo / "docs/generated/README.md"));
}

// The tool over this repository's own back end, through a link so that the
// committed documents stay untouched. Every listed command must point at a line
// of a real source file just below a command marker.
TEST(ToolRun, IndexesThisRepository) {
    const fs::path source = MAVELIN_SOURCE_DIR;
    TempTree repo;
    // The output folder is derived from the path as given, not from the link's target, so the
    // documents land in the temporary tree. The path check below confirms it.
    fs::create_directory_symlink(source / "backend", repo / "backend");
    const auto run = run_tool(repo.root());
    ASSERT_EQ(run.status, 0) << run.err;
    std::smatch m;
    // `m` points into run.out, so `run` must stay alive and unchanged while the groups are in use.
    ASSERT_TRUE(std::regex_match(run.out, m, std::regex("ipcindex: wrote (\\d+) commands, (\\d+) events, (\\d+) "
                                                        "tables \u2192 (.*)\n")))
        << run.out;
    EXPECT_EQ(fs::path(m[4].str()), repo / "docs/generated");

    const std::string readme = read_file(repo / "docs/generated/README.md");
    EXPECT_NE(readme.find("(commands.md) \u2014 " + m[1].str() + " entries\n"), std::string::npos);
    EXPECT_NE(readme.find("(events.md) \u2014 " + m[2].str() + " entries\n"), std::string::npos);
    EXPECT_NE(readme.find("(tables.md) \u2014 " + m[3].str() + " entries\n"), std::string::npos);

    const std::string commands = read_file(repo / "docs/generated/commands.md");
    EXPECT_NE(commands.find("**Count:** " + m[1].str() + " commands.\n"), std::string::npos);
    // Group 1 is the file below backend/src and group 2 the line: a row holding
    // [`stats/commands.cpp:3`] gives "stats/commands.cpp" and 3.
    const std::regex row("\\| \\[`[^`]*`\\]\\(#[^)]*\\) \\| \\[`([^`]+):(\\d+)`\\]");
    std::size_t rows = 0;
    for (std::sregex_iterator it(commands.begin(), commands.end(), row), end; it != end; ++it, ++rows) {
        const fs::path file = source / "backend/src" / (*it)[1].str();
        const std::size_t line = std::stoul((*it)[2].str());
        std::istringstream in(read_file(file));
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        // Must stop the test here, because the loop below indexes `lines` up to the listed line.
        ASSERT_LE(line, lines.size()) << file;
        bool marker_above = false;
        for (std::size_t i = 0; i + 1 < line; ++i) {
            if (lines[i].find("[[mavelin::command") != std::string::npos) marker_above = true;
        }
        EXPECT_TRUE(marker_above) << file << ":" << line;
    }
    // A row that the pattern fails to match would be passed over silently; comparing with the
    // printed count exposes it.
    EXPECT_EQ(std::to_string(rows), m[1].str());
    EXPECT_EQ(commands.find("](../../backend/src/bin/"), std::string::npos);
}

// A client built from the index must learn of every event the windows hear, the
// player's and the radio's above all; an event sent under a name held in a variable
// is invisible to the index.
TEST(ToolRun, ListsEveryEventTheWindowsHear) {
    TempTree repo;
    fs::create_directory_symlink(fs::path(MAVELIN_SOURCE_DIR) / "backend", repo / "backend");
    ASSERT_EQ(run_tool(repo.root()).status, 0);
    const std::string events = read_file(repo / "docs/generated/events.md");
    // A fixed list of names: an event added to the back end is not looked for until it is entered
    // here.
    for (const char* name :
         {"player:position", "player:track-ended", "player:gapless-track-changed", "player:device-init-failed",
          "player:play-failed", "player:paused", "radio:icy-metadata", "radio:status", "remote:ws-lagging",
          "visualizer:spectrum", "library_scan_progress", "tracks_relinked", "fingerprint:progress",
          "ml:extract-progress", "ml:extract-done", "sleep-timer:expired", "report:progress", "report:done",
          "report:error", "remote:stats-changed", "peers:changed", "remote:command", "window:drag-enter",
          "window:drag-over", "window:drag-drop", "window:drag-leave"}) {
        // The table's bars and backticks are part of the search, so the name must fill a whole
        // first cell with a place after it. A mention inside a longer name or in running text does
        // not count.
        EXPECT_NE(events.find(std::string("| `") + name + "` | `"), std::string::npos) << name;
    }
}

}  // namespace
