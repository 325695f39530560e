// What the LAN side tells the windows: a paired device's remote commands and the ratings
// that the Remote API and paired devices stored.
#include <gtest/gtest.h>

#include "server/lan_setup.hpp"
#include "support/test_app.hpp"

namespace mavelin::server {
namespace {

TEST(LanEvents, RemoteChangesReachTheWindows) {
    test::TestApp app;
    emit_remote_command(app, peers::remote::Rate{"/m/a.flac", 4});
    emit_remote_command(app, peers::remote::Next{});
    emit_peers_changed(app, "paired");
    emit_stats_changed(app, {{"/m/b.mp3", 2}, {"/m/c.mp3", 5}});
    emit_stats_changed(app, {});
    std::vector<std::string> seen;
    for (const auto& e : app.events()) seen.push_back(e.name + " " + e.payload.dump());
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"(remote:stats-changed {"ratings":[{"path":"/m/a.flac","rating":4}]})",
                        R"(remote:command {"cmd":"next"})",
                        R"(peers:changed "paired")",
                        R"(remote:stats-changed {"ratings":[{"path":"/m/b.mp3","rating":2},{"path":"/m/c.mp3","rating":5}]})",
                        R"(remote:stats-changed {"ratings":[]})",
                    }));
}

}  // namespace
}  // namespace mavelin::server
