// The Subsonic-compatible server's library reads and the Remote API's sync, each beside
// bare statements on the same store in the same run:
// - getArtists, search3 and the stream lookup on a 100k-track library.db beside the bare
//   SQL each needs (the lookup reads the exact path first, so no full scan);
// - the page of an artist on ten compilations of "Various Artists" (20k of 100k tracks)
//   beside one read of each of the two names;
// - a sync page of track_stats at 500k rows beside a page read over an indexed key;
// - a 100k-entry push beside the same statements prepared once in one transaction;
// - "/api/v1/status" through the TLS front beside "/health" on the same connections.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "library/library_database.hpp"
#include "platform/secret_store.hpp"
#include "server/lan_server.hpp"
#include "server/remote_api.hpp"
#include "server/remote_api_config.hpp"
#include "server/remote_api_sync.hpp"
#include "server/ws_hub.hpp"
#include "settings/settings_database.hpp"
#include "server/subsonic_api.hpp"
#include "stats/stats_database.hpp"
#include "library_bench_store.hpp"
#include "loopback_ports.hpp"

using namespace mavelin;
using mavelin::bench::library_100k;
using mavelin::bench::read_all_rows;
using namespace mavelin::server;

namespace {

constexpr int kStatsRows = 500'000;
constexpr int kPushEntries = 100'000;

SubsonicQuery query_of(std::string_view text) { return parse_query_pairs(text); }

// Artists with their album counts, the statement getArtists rests on.
void BM_GetArtistsReference(benchmark::State& state) {
    auto& lib = library_100k();
    for (auto _ : state) {
        std::size_t n = lib.db->locked([](sqlite::Connection& c) {
            // The rows are read through without building an answer, so the gap to BM_GetArtists is
            // what the method adds on top of its reads.
            auto st = c.prepare(
                "SELECT artist, COUNT(DISTINCT album) FROM library_tracks WHERE artist IS NOT NULL GROUP BY artist "
                "ORDER BY artist COLLATE NOCASE");
            std::size_t rows = 0;
            while (st.step()) {
                benchmark::DoNotOptimize(st.text_view(0));
                ++rows;
            }
            return rows;
        });
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_GetArtistsReference)->Unit(benchmark::kMillisecond);

void BM_GetArtists(benchmark::State& state) {
    auto& lib = library_100k();
    // An empty query stands for a request without parameters. It is parsed before the loop and so
    // is not timed.
    const auto q = query_of("");
    for (auto _ : state) benchmark::DoNotOptimize(handle_subsonic_method("getArtists", q, *lib.db));
}
BENCHMARK(BM_GetArtists)->Unit(benchmark::kMillisecond);

void BM_Search3Reference(benchmark::State& state) {
    auto& lib = library_100k();
    for (auto _ : state) {
        std::size_t n = lib.db->locked([](sqlite::Connection& c) {
            // The leading % keeps an ordinary index from narrowing any of the four LIKEs, so the
            // table is scanned. The matches are also sorted before LIMIT can cut them to 100. The
            // single bound value serves all four columns.
            auto st = c.prepare(
                "SELECT * FROM library_tracks WHERE title LIKE ?1 OR artist LIKE ?1 OR album LIKE ?1 OR path LIKE ?1"
                " ORDER BY artist, album, track_number LIMIT 100");
            st.bind(1, "%Track 42%");
            return read_all_rows(st);
        });
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_Search3Reference)->Unit(benchmark::kMillisecond);

void BM_Search3(benchmark::State& state) {
    auto& lib = library_100k();
    // The plus is a space in a query string, so this looks for "Track 42", the text between the
    // wildcards of the reference, with the same limit of 100 songs.
    const auto q = query_of("query=Track+42&songCount=100");
    for (auto _ : state) benchmark::DoNotOptimize(handle_subsonic_method("search3", q, *lib.db));
}
BENCHMARK(BM_Search3)->Unit(benchmark::kMillisecond);

void BM_StreamLookupReference(benchmark::State& state) {
    auto& lib = library_100k();
    const std::string path = bench::library_track_path(54'321);
    for (auto _ : state) {
        auto found = lib.db->locked([&](sqlite::Connection& c) {
            auto st = c.prepare("SELECT path FROM library_tracks WHERE path = ?1");
            st.bind(1, path);
            // The path is returned as a string of its own because the statement that owns the
            // column's memory ends with the lambda. No match gives an empty string.
            return st.step() ? st.text(0) : std::string();
        });
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_StreamLookupReference)->Unit(benchmark::kMicrosecond);

void BM_StreamLookup(benchmark::State& state) {
    auto& lib = library_100k();
    // The id is built from the same path the reference looks up, and before the loop, so the timed
    // part begins with a finished id, as a request does.
    const auto q = query_of("id=" + make_subsonic_id("track", bench::library_track_path(54'321)));
    for (auto _ : state) benchmark::DoNotOptimize(handle_subsonic_method("stream", q, *lib.db));
}
BENCHMARK(BM_StreamLookup)->Unit(benchmark::kMicrosecond);

// An id whose letter case differs from the stored path's: the rare case the exact read
// misses, shown for its cost, not held to the goal.
void BM_StreamLookupOtherCase(benchmark::State& state) {
    auto& lib = library_100k();
    std::string path = bench::library_track_path(54'321);
    // This changes just the case as long as library_track_path() has a lower-case m in second
    // place; with another letter there the id would name a different path.
    path[1] = 'M';
    const auto q = query_of("id=" + make_subsonic_id("track", path));
    for (auto _ : state) benchmark::DoNotOptimize(handle_subsonic_method("stream", q, *lib.db));
}
BENCHMARK(BM_StreamLookupOtherCase)->Unit(benchmark::kMicrosecond);


// 100k tracks of 2000 artists; a fifth of them on 1000 compilations of "Various Artists",
// 20 songs each, so that every artist is on ten of them beside its own 40 songs.
bench::BenchLibrary& library_with_compilations() {
    static bench::BenchLibrary lib;
    // `lib` is declared first because this initialiser fills it. Both are static, so the rows are
    // inserted once, on the first call, and shared from then on.
    static const bool filled = [] {
        lib.db = std::make_shared<library::LibraryDatabase>((lib.dir / "library.db").string());
        lib.db->locked([](sqlite::Connection& c) {
            // Every fifth track goes to a compilation, and i / 100 puts 20 of those on each. Track
            // 10 is by Artist 2 on "Hits 0" under "Various Artists"; track 12 is by Artist 2 on
            // "Album 2-0". An artist comes back every 10,000 tracks, five in a row, which makes 50
            // songs, ten of them on ten different compilations.
            c.exec(fmt::format(
                "BEGIN;"
                "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {0}) "
                "INSERT INTO library_tracks (path, title, artist, album, album_artist, year, track_number, "
                "disc_number, duration, bitrate, file_size, date_added, date_modified) "
                "SELECT '/music/' || i || '.flac', 'Track ' || i, 'Artist ' || (i / 5 % 2000), "
                "CASE WHEN i % 5 = 0 THEN 'Hits ' || (i / 100) ELSE 'Album ' || (i / 5 % 2000) || '-' || (i % 4) END, "
                "CASE WHEN i % 5 = 0 THEN 'Various Artists' ELSE 'Artist ' || (i / 5 % 2000) END, 1960 + i % 60, "
                "1 + i % 14, 1, 200.5, 900, 30000000 + i, '2026-01-01T00:00:00+00:00', "
                "'2026-01-01T00:00:00+00:00' FROM seq;"
                "COMMIT;",
                bench::kLibraryTracks));
        });
        return true;
    }();
    (void)filled;
    return lib;
}

void BM_ArtistOnCompilations(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    auto& lib = library_with_compilations();
    // Both reads run in every pass and are clocked apart, so a busy spell on the machine weighs on
    // both sums.
    double ours = 0, plain = 0;
    int round = 0;
    for (auto _ : state) {
        // 7919 shares no factor with 2000, so the rounds reach all 2000 artists before one
        // repeats: 0, 1919, 1838 and so on. This keeps a pass from asking for the artist just
        // read.
        const std::string artist = fmt::format("Artist {}", (round++ * 7919) % 2000);
        auto t0 = Clock::now();
        const auto page =
            handle_subsonic_method("getArtist", query_of("id=" + make_subsonic_id("artist", artist)), *lib.db);
        ours += std::chrono::duration<double>(Clock::now() - t0).count();
        benchmark::DoNotOptimize(page);
        t0 = Clock::now();
        const std::size_t rows = lib.db->locked([&](sqlite::Connection& c) {
            auto st = c.prepare("SELECT * FROM library_tracks WHERE TRIM(artist) = ?1 OR TRIM(album_artist) = ?1");
            std::size_t n = 0;
            // One statement serves both names in turn and has to be reset before the second bind.
            for (const std::string& name : {artist, std::string("Various Artists")}) {
                st.reset();
                st.bind(1, name);
                n += read_all_rows(st);
            }
            return n;
        });
        plain += std::chrono::duration<double>(Clock::now() - t0).count();
        // The artist's name finds 40 songs of its own and ten on compilations; the second name
        // finds a fifth of the 100,000 tracks. The ten compilation songs are counted in both
        // reads, as the sum expects.
        if (rows != 50 + 20'000) state.SkipWithError("the reference did not read the artist's and the compilations' rows");
    }
    bench::report_beside(state, ours, plain, "sql_ms", 100);
}
BENCHMARK(BM_ArtistOnCompilations)->Unit(benchmark::kMillisecond);

// Members are destroyed in reverse order, so `db` is let go before the directory that holds its
// files.
struct Stats {
    test::TempDir dir;
    std::shared_ptr<stats::StatsDatabase> db;
};

// 500k rows whose change keys are spread over a year, one in eight tied with its neighbour.
Stats& stats_500k() {
    static Stats s;
    static const bool filled = [] {
        auto& st = s;
        st.db = stats::create_stats_database(st.dir / "db", {.start_maintenance = false});
        st.db->locked([](sqlite::Connection& c) {
            // Rows lie one minute apart, about 347 days in all. i % 8 / 7 is 1 just when i % 8 is
            // 7, which moves that row back onto its neighbour's last_played: row 15 gets the time
            // of row 14. Every third row also has a rating time, 30 seconds after its own minute,
            // and the others have NULL there.
            c.exec(fmt::format(
                "BEGIN;"
                "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < {0}) "
                "INSERT INTO track_stats (path, play_count, skip_count, complete_count, total_play_time, last_played, "
                "rating, rating_updated_at) SELECT '/music/a' || (i % 5000) || '/t' || i || '.flac', i % 97, i % 7, "
                "i % 11, 180.0, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + (i - i % 8 / 7) * 60, 'unixepoch'), "
                "i % 6, CASE WHEN i % 3 = 0 THEN strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i * 60 + 30, "
                "'unixepoch') END FROM seq;"
                "COMMIT;",
                kStatsRows));
        });
        return true;
    }();
    (void)filled;
    return s;
}

// The key lies 9,251,200 seconds after the first row, close to row 154,187, so roughly 345,800
// rows come after it. It is written in the same form as the stored times, whose text order is also
// their order in time.
constexpr const char* kMidKey = "2024-03-01T00:00:00+00:00";

// The same columns, a page of the same size, read over the table's own ordered key.
void BM_SyncPageReference(benchmark::State& state) {
    auto& s = stats_500k();
    for (auto _ : state) {
        std::size_t n = s.db->locked([](sqlite::Connection& c) {
            auto st = c.prepare(
                "SELECT path, rating, play_count, skip_count, complete_count, last_played, rating_updated_at "
                "FROM track_stats WHERE path > ?1 ORDER BY path LIMIT 5000");
            // The bare directory name sorts just before the tracks inside it, so the page begins
            // with the first track of a2500. Each directory holds 100 rows, so 5,000 rows cover
            // fifty of them.
            st.bind(1, "/music/a2500");
            std::size_t rows = 0;
            while (st.step()) {
                benchmark::DoNotOptimize(st.text_view(0));
                ++rows;
            }
            return rows;
        });
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_SyncPageReference)->Unit(benchmark::kMillisecond);

void BM_SyncPage(benchmark::State& state) {
    auto& s = stats_500k();
    // The starting key is made once, outside the loop, so each pass asks for the same page.
    const std::optional<std::string> since = kMidKey;
    for (auto _ : state) benchmark::DoNotOptimize(track_stats_since(*s.db, since));
}
BENCHMARK(BM_SyncPage)->Unit(benchmark::kMillisecond);

// No starting key is given here, which makes it the request of a client that has nothing yet,
// against the full 500,000 rows.
void BM_SyncFirstPage(benchmark::State& state) {
    auto& s = stats_500k();
    for (auto _ : state) benchmark::DoNotOptimize(track_stats_since(*s.db, std::nullopt));
}
BENCHMARK(BM_SyncFirstPage)->Unit(benchmark::kMillisecond);

// Each round's times are later than the last's, so every entry is accepted again.
std::string push_body(int round) {
    std::string b = R"({"track_stats":[)";
    for (int i = 0; i < kPushEntries; ++i) {
        if (i) b += ',';
        // Entry 61 of round 1 has rating 2 and the time 2025-01-02T10:00:01Z. The remainder keeps
        // the day between 1 and 28; the times rise up to round 27, and round 28 falls back to day
        // 1, so the number of iterations has to stay below that.
        b += fmt::format(R"({{"path":"/music/p{}.flac","rating":{},"rating_updated_at":"2025-01-{:02}T10:00:{:02}Z"}})", i,
                         i % 5 + 1, round % 28 + 1, i % 60);
    }
    // The other two lists are there but empty, so the push consists of ratings alone.
    return b + R"(],"track_feedback":[],"track_tags":[]})";
}

void BM_PushReference(benchmark::State& state) {
    test::TempDir dir;
    auto db = stats::create_stats_database(dir / "db", {.start_maintenance = false});
    int round = 0;
    for (auto _ : state) {
        ++round;
        // The lock is held for the whole push, and one transaction covers all 100,000 entries.
        db->locked([&](sqlite::Connection& c) {
            sqlite::Transaction tx(c);
            auto read = c.prepare("SELECT rating_updated_at FROM track_stats WHERE path = ?1");
            auto ins = c.prepare(
                "INSERT OR IGNORE INTO track_stats (path, play_count, skip_count, complete_count, total_play_time, "
                "rating, rating_updated_at) VALUES (?1, 0, 0, 0, 0.0, ?2, ?3)");
            auto upd = c.prepare("UPDATE track_stats SET rating = ?1, rating_updated_at = ?2 WHERE path = ?3");
            for (int i = 0; i < kPushEntries; ++i) {
                const std::string path = fmt::format("/music/p{}.flac", i);
                // The same instants as in push_body(), already written with the +00:00 offset
                // instead of Z.
                const std::string at = fmt::format("2025-01-{:02}T10:00:{:02}+00:00", round % 28 + 1, i % 60);
                read.bind(1, path);
                benchmark::DoNotOptimize(read.step());
                // The reset ends the read of this row before the two statements below write to the
                // same table.
                read.reset();
                // In the first round this creates the row and the update then writes the same
                // values again. From the second round on the path exists, the insert is ignored,
                // and the update is what changes the rating.
                ins.bind(1, path).bind(2, i % 5 + 1).bind(3, at);
                ins.run();
                ins.reset();
                upd.bind(1, i % 5 + 1).bind(2, at).bind(3, path);
                upd.run();
                upd.reset();
            }
            tx.commit();
        });
    }
    state.SetItemsProcessed(state.iterations() * kPushEntries);
}
BENCHMARK(BM_PushReference)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Push(benchmark::State& state) {
    test::TempDir dir;
    auto db = stats::create_stats_database(dir / "db", {.start_maintenance = false});
    int round = 0;
    for (auto _ : state) {
        // Building the text is not timed, while reading it back and applying it is. `accepted`
        // starts empty in each pass, so results do not pile up from round to round.
        state.PauseTiming();
        const std::string body = push_body(++round);
        std::vector<RatingChange> accepted;
        state.ResumeTiming();
        benchmark::DoNotOptimize(apply_push_body(*db, body, accepted));
    }
    state.SetItemsProcessed(state.iterations() * kPushEntries);
}
BENCHMARK(BM_Push)->Unit(benchmark::kMillisecond)->Iterations(3);

// The LAN server with its Remote API switched on, over fresh stores and an in-memory
// credential store, reached through its TLS front.
struct ApiRig {
    // Declared ahead of the databases and the server, so it is destroyed after them.
    test::TempDir dir;
    std::shared_ptr<secrets::MemoryCredentialStore> store = std::make_shared<secrets::MemoryCredentialStore>();
    std::shared_ptr<settings::SettingsDatabase> settings;
    std::shared_ptr<stats::StatsDatabase> stats;
    std::shared_ptr<server::LanServer> lan;
    std::shared_ptr<server::LanEndpoints> ep;
    SSL_CTX* client = nullptr;
    // The same text is saved as the API's token and sent in the Authorization header of the status
    // request, so the two cannot drift apart.
    const std::string token = "bench_token_bench_token_bench_to";
    // Empty means the rig is ready. The constructor returns early on a failure and leaves `ep` or
    // `client` null, so a caller has to look here before it uses either.
    std::string error;

    ApiRig() {
        // Put in place before the settings are opened and the token is saved, and taken out again
        // in the destructor.
        secrets::use_credential_store(store);
        settings = std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir.path()));
        stats = stats::create_stats_database(dir / "db", {.start_maintenance = false});
        if (!server::save_remote_api_config(*settings, {true, token, std::nullopt}).ok()) {
            error = "remote API config";
            return;
        }
        server::LanHooks hooks;
        // The hook is handed over before ensure_started(), so the API has its databases from the
        // moment the HTTP server reports that it runs. It captures `this`, which holds because the
        // destructor stops the server while the members still exist.
        hooks.on_http_started = [this](server::HttpStreamServer& s) {
            server::RemoteApiContext ctx;
            ctx.stats = stats;
            ctx.settings = settings;
            server::set_remote_api_context(s, std::move(ctx));
        };
        lan = std::make_shared<server::LanServer>(settings, std::make_shared<server::WsHub>(), std::move(hooks));
        lan->set_preferred_port(bench::free_port_triple(32000, 32990));
        auto r = lan->ensure_started();
        // A server that started without its TLS front counts as a failure too, since all requests
        // here go through it. The message tells the two cases apart.
        if (!r.ok() || !r.value()->tls) {
            error = r.ok() ? "no TLS front" : r.error();
            return;
        }
        ep = r.value();
        client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);  // self-signed, pinned elsewhere
    }
    ~ApiRig() {
        // The server goes first, while the stores it uses are still open; it is null when saving
        // the config failed. SSL_CTX_free() accepts the null that an early return leaves in
        // `client`.
        if (lan) lan->stop();
        SSL_CTX_free(client);
        secrets::use_credential_store(nullptr);
    }
};

ApiRig& api_rig() {
    // Built on the first call and shared by both connection counts. A rig that failed is kept as
    // well, so each later run reports the same error.
    static ApiRig r;
    return r;
}

// `requests` keep-alive requests over one TLS connection, each answer read whole; false
// when one failed or was not a 200.
bool requests_over_tls(std::uint16_t port, SSL_CTX* ctx, const std::string& request, int requests) {
    const int fd = bench::connect_loopback(port);
    if (fd < 0) return false;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // 1 is the one result that means a finished handshake. After anything else the loop is
    // skipped, but the clean-up at the end still runs.
    bool ok = SSL_connect(ssl) == 1;
    // Lives across the requests, because a read may return bytes beyond the end of the current
    // answer.
    std::string in;
    char buf[16384];
    for (int i = 0; ok && i < requests; ++i) {
        // In OpenSSL's default mode a write succeeds with the full length or fails, so any other
        // result ends the run.
        ok = SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size());
        std::size_t end = std::string::npos, need = 0;
        while (ok) {
            // The headers are examined once per answer, as soon as the blank line that ends them
            // has arrived. Until then `end` stays npos and the loop keeps reading.
            if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos) {
                ok = in.compare(0, 12, "HTTP/1.1 200") == 0;
                auto cl = in.find("Content-Length: ");
                // The length must stand in the headers: the same words further on, in the body, do
                // not count.
                ok = ok && cl != std::string::npos && cl < end;
                // 16 is the length of "Content-Length: " and 4 that of the blank line. With the
                // headers ending at 120 and a body of 15 bytes, the answer is whole at 139 bytes.
                // stoul() stops at the line end after the digits.
                if (ok) need = end + 4 + std::stoul(in.substr(cl + 16));
            }
            // When the checks above failed, `need` is still 0, so this leaves at once instead of
            // waiting in SSL_read() for data that may not come.
            if (end != std::string::npos && in.size() >= need) break;
            const int r = SSL_read(ssl, buf, sizeof buf);
            // Zero or less means that the peer closed or the read failed. Either way the answer is
            // incomplete, and the whole run counts as failed.
            if (r <= 0) ok = false;
            else in.append(buf, static_cast<std::size_t>(r));
        }
        // Just the finished answer is removed; bytes of the next one that came along stay in
        // front.
        if (ok) in.erase(0, need);
    }
    // SSL_set_fd() does not hand the socket over, so freeing the SSL object leaves it open and it
    // is closed separately, last.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    return ok;
}

// Requests per second of `request` over `connections` connections at once.
double requests_per_second(const ApiRig& r, const std::string& request, int connections, int per_connection) {
    // Atomic because several client threads may set it at the same time.
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    // The clock starts before the threads do, so starting them, connecting and the TLS handshakes
    // all count towards the rate.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < connections; ++i)
        clients.emplace_back([&] {
            if (!requests_over_tls(r.ep->tls->https_port, r.client, request, per_connection)) failed = true;
        });
    // The threads hold references to locals and parameters of this function, so all of them must
    // end before it returns. The join also makes the time that of the slowest connection.
    for (auto& t : clients) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // One failed connection spoils the whole figure, and -1 tells the caller so. Otherwise 8
    // connections with 250 requests each in 0.5 s give 4000 per second.
    return failed ? -1 : connections * per_connection / s;
}

void BM_StatusThroughTls(benchmark::State& state) {
    auto& r = api_rig();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    const int connections = static_cast<int>(state.range(0));
    // The total stays at 2000 requests: one connection sends them all, eight send 250 each. A
    // count that does not divide 2000 would send slightly fewer.
    const int per_connection = 2000 / connections;
    const std::string health = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string status =
        "GET /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + r.token + "\r\n\r\n";
    // One unmeasured run of each kind, so that first-time costs do not fall on the first pass. The
    // results are dropped; a lasting failure shows up in the loop.
    requests_per_second(r, health, connections, per_connection);
    requests_per_second(r, status, connections, per_connection);
    double ours = 0, reference = 0;
    for (auto _ : state) {
        const double ref = requests_per_second(r, health, connections, per_connection);
        const double cmd = requests_per_second(r, status, connections, per_connection);
        if (ref < 0 || cmd < 0) {
            state.SkipWithError("a request failed");
            return;
        }
        // Turns the rate back into seconds, so the reported time is that of the status requests
        // alone: 2000 requests at 4000 per second are 0.5 s. The health run of the same pass is
        // left out of it.
        state.SetIterationTime(connections * per_connection / cmd);
        ours += cmd;
        reference += ref;
    }
    // The mean of the rates of the passes, not the total of requests over the total time.
    state.counters["status_rps"] = ours / static_cast<double>(state.iterations());
    state.counters["health_rps"] = reference / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / reference;  // requests per second, status against health
}
// UseManualTime() is what makes the report use the value given to SetIterationTime(). Each Arg is
// a separate run with its own connection count.
BENCHMARK(BM_StatusThroughTls)->ArgName("connections")->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
