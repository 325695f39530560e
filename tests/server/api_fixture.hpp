/*
 * Gives server tests a running LAN server over new statistics and library databases, with a client
 * call to reach it. SetUp creates the stores first, then hands them to both API contexts from the
 * hook that runs when the HTTP server has started. Tests fill the library directly, send requests
 * through call() and read the reported rating changes from a list guarded by a mutex.
 */
#pragma once
// The LAN server with the Remote API and Subsonic contexts installed over fresh stores,
// called through the project's HTTP client on 127.0.0.1.
#include <mutex>
#include <vector>

#include "library/library_database.hpp"
#include "net/http_client.hpp"
#include "server/lan_fixture.hpp"
#include "server/remote_api.hpp"
#include "server/subsonic_api.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::test {

class ApiServerTest : public LanTest {
protected:
    void SetUp() override {
        LanTest::SetUp();
        // Maintenance and the query structures are switched off, so a test that needs either has
        // to ask for it itself.
        stats_db = stats::create_stats_database(dir / "db", {.start_maintenance = false, .build_query_structures = false});
        library_db = std::make_shared<library::LibraryDatabase>((dir / "library.db").string());
        server::LanHooks hooks;
        // The hook has to be filled in before the hooks are moved into LanServer below.
        hooks.on_http_started = [this](server::HttpStreamServer& s) {
            http_server = &s;
            server::set_subsonic_context(s, {library_db, settings});
            server::RemoteApiContext ctx;
            ctx.stats = stats_db;
            ctx.library = library_db;
            ctx.settings = settings;
            ctx.on_stats_changed = [this](const std::vector<server::RatingChange>& c) {
                // Changes may be reported from a server thread while the test thread reads the
                // list.
                std::lock_guard lock(changes_mutex);
                changes.push_back(c);
            };
            server::set_remote_api_context(s, std::move(ctx));
        };
        lan = std::make_shared<server::LanServer>(settings, hub, std::move(hooks));
        // The port preference has to be set before start().
        lan->set_preferred_port(free_port_triple());
        ep = start();
        // A fatal failure in SetUp makes googletest skip the test body, so tests can use ep and
        // base unchecked.
        ASSERT_TRUE(ep);
        base = "http://127.0.0.1:" + std::to_string(ep->http_port);
    }

    // The target is appended to base as it stands, so it must begin with a slash, followed by any
    // query already encoded.
    net::Response call(const std::string& method, const std::string& target, std::string body = {},
                       std::vector<net::Header> headers = {}) {
        net::Request r;
        r.method = method;
        r.url = base + target;
        r.body = std::move(body);
        r.headers = std::move(headers);
        return net::client().send(r);
    }

    // A library row without reading a file.
    void add_library_track(const std::string& path, std::optional<std::string> title, std::optional<std::string> artist,
                           std::optional<std::string> album, std::optional<int> year = std::nullopt,
                           std::optional<double> duration = std::nullopt) {
        library_db->locked([&](sqlite::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO library_tracks (path, title, artist, album, year, duration, file_size, date_added, "
                "date_modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1000, '2026-01-01T00:00:00+00:00', "
                "'2026-01-01T00:00:00+00:00')");
            st.bind(1, path).bind(2, title).bind(3, artist).bind(4, album).bind(5, year).bind(6, duration);
            st.run();
        });
    }

    // Returns a copy made under the lock and clears nothing: a second call gives the earlier
    // batches again, one inner list per callback.
    std::vector<std::vector<server::RatingChange>> taken_changes() {
        std::lock_guard lock(changes_mutex);
        return changes;
    }

    std::shared_ptr<stats::StatsDatabase> stats_db;
    std::shared_ptr<library::LibraryDatabase> library_db;
    std::shared_ptr<server::LanEndpoints> ep;
    server::HttpStreamServer* http_server = nullptr;  // the running server, for a context of a test's own
    std::string base;
    std::mutex changes_mutex;
    std::vector<std::vector<server::RatingChange>> changes;
};

}  // namespace mavelin::test
