#pragma once
// Runs the real console program as a child on a data folder of the test's own, and
// builds that folder's stores with their own schema.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "library/library_database.hpp"
#include "stats/stats_database.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::cli::test {

inline const std::string kProgram = std::string(MAVELIN_BINARY_DIR) + "/bin/mavelin_cli";

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

// The lines of a text, without the statistics store's own maintenance lines.
std::vector<std::string> lines(const std::string& text);

class CliTest : public ::testing::Test {
protected:
    mavelin::test::TempDir dir;
    // The folder the program resolves through XDG_CONFIG_HOME (MAVELIN_DATA_DIR unset).
    std::filesystem::path own_folder() const { return dir / "config" / "com.mavelin.v9"; }
    std::string own_notice() const { return "[Mavelin v9] Using own database dir: " + own_folder().string(); }

    std::map<std::string, std::string> env() const;
    Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {},
            int timeout_ms = 30000) const;

    // A command and the lines it prints after the notice naming this program's folder.
    struct Listing {
        std::vector<std::string> args;
        std::vector<std::string> body;
    };
    // Each command succeeds, says nothing on the error stream and prints the notice and its
    // body.
    void expect_listings(const std::vector<Listing>& listings) const;

    std::shared_ptr<stats::StatsDatabase> stats_store() const;
    std::shared_ptr<library::LibraryDatabase> library_store() const;
};

}  // namespace mavelin::cli::test
