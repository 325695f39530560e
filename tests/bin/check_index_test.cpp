// scripts/check-index as a developer meets it when the tool itself does not build.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tool_fixture.hpp"

namespace {

using ipcindex_test::run_program;
using ipcindex_test::run_tool;
using ipcindex_test::TempTree;
using ipcindex_test::write_file;

// A build folder whose ipcindex fails to compile the way ninja reports it: the
// compiler's words on standard output. The script must pass them on, not end with a
// bare failure status.
TEST(CheckIndex, ABuildThatFailsShowsWhy) {
    TempTree build;
    write_file(build / "build.ninja",
               "rule cxx\n"
               "  command = echo 'run.cpp:12:5: error: expected unqualified-id'; false\n"
               "build ipcindex: cxx\n");
    const auto run = run_program(build.root(), {"/bin/bash", MAVELIN_SOURCE_DIR "/scripts/check-index"},
                                 {"BUILD_DIR=" + build.root().string(), "IPCINDEX="});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("run.cpp:12:5: error: expected unqualified-id"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("check-index: ipcindex does not build\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("up to date"), std::string::npos);
}

// Only the README's time stamp may differ: a command documented with a line that happens to
// begin like that stamp must still be compared, or a stale commands.md passes the check.
TEST(CheckIndex, OnlyTheReadmeTimeStampIsPassedOver) {
    TempTree repo;
    const auto command = [](std::string_view when) {
        return "/// Regenerated: " + std::string(when) + " each release.\n"
               "[[mavelin::command]]\n"
               "auto notes_rebuild() -> Result<void> {\n}\n";
    };
    write_file(repo / "backend/src/notes.cpp", command("before"));
    write_file(repo / "scripts/check-index", ipcindex_test::read_file(MAVELIN_SOURCE_DIR "/scripts/check-index"));
    ASSERT_EQ(run_tool(repo.root()).status, 0);
    const std::vector<std::string> check = {"/bin/bash", (repo / "scripts/check-index").string()};
    const std::vector<std::string> env = {"IPCINDEX=" MAVELIN_BINARY_DIR "/bin/ipcindex"};

    const auto fresh = run_program(repo.root(), check, env);
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(fresh.out, "check-index: docs/generated is up to date\n");

    write_file(repo / "backend/src/notes.cpp", command("after"));
    const auto stale = run_program(repo.root(), check, env);
    EXPECT_NE(stale.status, 0);
    EXPECT_NE(stale.out.find("+Regenerated: after each release."), std::string::npos) << stale.out;
    EXPECT_NE(stale.err.find("check-index: docs/generated is out of date"), std::string::npos) << stale.err;
}

}  // namespace
