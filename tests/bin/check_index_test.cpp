// scripts/check-index as a developer meets it when the tool itself does not build.
#include <gtest/gtest.h>

#include <string>

#include "tool_fixture.hpp"

namespace {

using ipcindex_test::run_program;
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

}  // namespace
