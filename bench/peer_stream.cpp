// A paired device's track read front to back through the peer stream (ranged requests of
// up to eight 256 KiB chunks on one kept connection of the pinned TLS client, written to a
// part file the reader reads) from the
// real LAN server on 127.0.0.1, beside curl fetching the same file from the same server in
// one request. Both report bytes per second. Target: the stream at least half of curl's
// throughput.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "library/library_database.hpp"
#include "peers/pairing_window.hpp"
#include "peers/peer_api.hpp"
#include "peers/peer_api_context.hpp"
#include "peers/peer_client.hpp"
#include "peers/peer_stream.hpp"
#include "peers/remote_state.hpp"
#include "platform/secret_store.hpp"
#include "server/lan_fixture.hpp"
#include "server/lan_server.hpp"
#include "server/remote_api_config.hpp"
#include "server/ws_hub.hpp"
#include "settings/settings_database.hpp"
#include "stats/stats_database.hpp"
#include "support/temp_dir.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_hooks.hpp"

using namespace mavelin;
using namespace mavelin::peers;

namespace {

// Setup runs once, on the first call to `serving()`, and all three benchmarks share its server,
// file and token. The constructor stores what the server needs, starts it, writes the track and
// then pairs with it over the network, so the token comes from the same exchange a real device
// goes through. A setup step that fails leaves its reason in `error`, which each benchmark checks
// before its loop and turns into a skip. The stream and curl then ask for the same path with the
// same token, and both judge success by the number of bytes received.
constexpr std::size_t kFileSize = 64u << 20;

// One server for the run, with a paired caller and one 64 MiB track in its library.
struct Serving {
    test::TempDir dir;
    std::shared_ptr<secrets::MemoryCredentialStore> store = std::make_shared<secrets::MemoryCredentialStore>();
    std::shared_ptr<settings::SettingsDatabase> settings;
    std::shared_ptr<stats::StatsDatabase> stats_db;
    std::shared_ptr<library::LibraryDatabase> library_db;
    std::shared_ptr<server::WsHub> hub = std::make_shared<server::WsHub>();
    std::shared_ptr<server::LanServer> lan;
    std::string path, token, pin, error;
    std::uint16_t port = 0;

    Serving() {
        secrets::use_credential_store(store);
        settings = std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir.path()));
        stats_db = stats::create_stats_database(dir.path() / "db", {.start_maintenance = false, .build_query_structures = false});
        library_db = std::make_shared<library::LibraryDatabase>((dir.path() / "library.db").string());
        stats_db->locked([&](sqlite::Connection& c) { sync::init_sync(c, *settings); });
        clean_peer_stream_cache(dir.path());
        (void)server::save_remote_api_config(*settings, {true, "remote-token", std::nullopt});
        // Both slots are filled before the server starts, so no request can come in ahead of its
        // handlers.
        server::peer_api_slot().set(peer_api_entry);
        server::peer_api_head_slot().set([](const http::Request& h, const boost::asio::ip::address&, bool,
                                            http::HeadDecision decide) { check_peer_api_head(h, std::move(decide)); });
        server::LanHooks hooks;
        // The context needs the certificate fingerprint and the port, which are known only once
        // TLS is up, so it is built in this callback. It captures `this`, so the fixture must
        // outlive the server's use of the hook.
        hooks.on_tls_started = [this](const server::TlsEndpoints& tls) {
            PeerApiContext ctx;
            ctx.tls_fingerprint = tls.fingerprint;
            ctx.https_port = tls.https_port;
            ctx.stats_handle = stats_db;
            ctx.settings_handle = settings;
            ctx.state_hub = std::make_shared<RemoteStateHub>();
            ctx.library_handle = library_db;
            install_peer_api_context(std::move(ctx));
        };
        lan = std::make_shared<server::LanServer>(settings, hub, std::move(hooks));
        lan->set_preferred_port(test::free_port_triple());
        auto ep = lan->ensure_started();
        // A start without TLS counts as a failure too, since pairing and all the fetches go
        // through the HTTPS port.
        if (!ep.ok() || !ep.value()->tls) {
            error = ep.ok() ? "no TLS front" : ep.error();
            return;
        }
        port = ep.value()->tls->https_port;
        pin = ep.value()->tls->fingerprint;

        path = (dir.path() / "track.flac").string();
        std::string bytes(kFileSize, '\0');
        // The `i / 7` term keeps the pattern from repeating every 256 bytes: byte 0 is 0, while
        // byte 256 is 36.
        for (std::size_t i = 0; i < kFileSize; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its library row exists.
        std::ofstream(path, std::ios::binary) << bytes;
        library_db->locked([&](sqlite::Connection& c) {
            auto st = c.prepare(
                "INSERT INTO library_tracks (path, title, artist, album, file_size, date_added, date_modified) "
                "VALUES (?1, 'T', 'A', 'B', ?2, '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
            st.bind(1, path).bind(2, static_cast<std::int64_t>(kFileSize));
            st.run();
        });

        // The window is opened while the request is being built, so it is open before the request
        // goes out.
        PairRequest req{open_pairing_window(), "bench-peer", "Bench", "linux", std::string(32, 't'), "AB12", 4545,
                        {"127.0.0.1"}};
        auto answer = peer_post_pair("127.0.0.1", port, pin, req);
        if (!answer) error = "pairing: " + answer.error();
        else token = answer.value().token_for_you;
    }
    ~Serving() {
        // The fixture lets go of the server first, while the credential store is still installed.
        lan.reset();
        secrets::use_credential_store(nullptr);
    }
};

Serving& serving() {
    static Serving s;
    return s;
}

void BM_PeerStreamRead(benchmark::State& state) {
    auto& s = serving();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const PeerTarget target{"127.0.0.1", s.port, s.pin, s.token};
    std::vector<std::uint8_t> buf(64 * 1024);
    for (auto _ : state) {
        auto stream = open_peer_track_at(target, s.path);
        if (!stream) return state.SkipWithError(stream.error().c_str());
        // A read of 0 ends the loop, whether or not the whole file came, hence the size check
        // after it. With a 64 KiB buffer a full pass takes at least 1024 reads.
        std::size_t got = 0;
        while (auto n = stream.value()->read(buf)) got += n;
        if (got != kFileSize) state.SkipWithError("short stream");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileSize));
}
// Wall time is used because much of the work happens outside the benchmark's thread, whose CPU
// time alone would overstate the throughput.
BENCHMARK(BM_PeerStreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The data is dropped and only counted. Returning anything other than `size * n` would make curl
// abort the transfer.
size_t count_bytes(char*, size_t size, size_t n, void* user) {
    *static_cast<std::size_t*>(user) += size * n;
    return size * n;
}

// The reference: the whole file in one GET, the certificate taken unchecked.
void curl_fetch(benchmark::State& state, bool ranged) {
    auto& s = serving();
    std::size_t bytes = 0;
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto url = peer_library_url(PeerTarget{"127.0.0.1", s.port, s.pin, s.token}, "file", s.path);
    const auto auth = "Authorization: Bearer " + s.token;
    for (auto _ : state) {
        // A new handle for each iteration means no connection is reused, so each fetch pays for
        // its own TCP and TLS handshake.
        CURL* h = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
        std::size_t got = 0;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &count_bytes);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
        // Both ends of a range are inclusive: "0-2097151" asks for 2097152 bytes, which is eight
        // chunks of 256 KiB.
        const std::string range = ranged ? "0-" + std::to_string(2 * 1024 * 1024 - 1) : "";
        if (ranged) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
        const std::size_t want = ranged ? 2 * 1024 * 1024 : kFileSize;
        // curl reports success for an HTTP error answer as well, so the byte count is what exposes
        // one. It also catches a server that ignores the range and sends the whole file.
        if (curl_easy_perform(h) != CURLE_OK || got != want) state.SkipWithError("fetch failed");
        // curl keeps only a pointer to the header list, so it can be freed only after the
        // transfer.
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
        bytes += want;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_CurlFetch(benchmark::State& state) { curl_fetch(state, false); }
BENCHMARK(BM_CurlFetch)->Unit(benchmark::kMillisecond)->UseRealTime();
// Where a shortfall lies: one batch's range (2 MiB) per fresh connection, as the stream asks.
void BM_CurlFetchBatchRange(benchmark::State& state) { curl_fetch(state, true); }
BENCHMARK(BM_CurlFetchBatchRange)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
