/*
 * Runs the console program in a child process whose configuration, home and temporary folders lie
 * inside the test's own directory, then compares its output line by line. A test can fill the
 * stores through stats_store and library_store, which open the same folder that the child resolves
 * from env().
 */
#include "cli_fixture.hpp"

#include <sstream>

namespace mavelin::cli::test {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // The statistics store's maintenance thread reports its own work ("[Mavelin] ...") at
    // moments of its choosing; those lines are the store's, not the command's.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("[Mavelin] ", 0) != 0) out.push_back(line);
    return out;
}

std::map<std::string, std::string> CliTest::env() const {
    return {{"XDG_CONFIG_HOME", (dir / "config").string()},
            {"HOME", dir.str()},
            {"TMPDIR", (dir / "tmp").string()},
            {"MAVELIN_DATA_DIR", ""}};
}

Outcome CliTest::run(const std::vector<std::string>& args, std::map<std::string, std::string> extra,
                 int timeout_ms) const {
    // TMPDIR points here, and the child should find it existing.
    std::filesystem::create_directories(dir / "tmp");
    auto vars = env();
    // Applied last, so a caller's value replaces the default of the same name.
    for (auto& [k, v] : extra) vars[k] = v;
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    mavelin::test::ChildProcess p(argv, vars);
    Outcome r;
    auto status = p.wait(timeout_ms);
    r.out = p.out();
    r.err = p.err();
    // -1 stands for a child that gave no status within the time limit.
    r.status = status.value_or(-1);
    return r;
}

std::shared_ptr<stats::StatsDatabase> CliTest::stats_store() const {
    // Without the maintenance thread, no background work from the test's process touches the
    // store.
    return stats::create_stats_database(own_folder(), stats::OpenStatsOptions{.start_maintenance = false});
}

std::shared_ptr<library::LibraryDatabase> CliTest::library_store() const {
    return library::open_library_db(own_folder());
}

void CliTest::expect_listings(const std::vector<Listing>& listings) const {
    for (const auto& l : listings) {
        SCOPED_TRACE(l.args.at(0));
        auto r = run(l.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The notice starts with "[Mavelin v9]", not "[Mavelin] ", so lines() keeps it.
        std::vector<std::string> expected{own_notice()};
        expected.insert(expected.end(), l.body.begin(), l.body.end());
        EXPECT_EQ(lines(r.out), expected);
    }
}

}  // namespace mavelin::cli::test
