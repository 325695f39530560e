// The pinned client and the joining side of pairing against a real TLS server of our own
// on 127.0.0.1, playing the other device's peer API.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "http/server.hpp"
#include "lib/openssl/digest.hpp"
#include "lib/openssl/tls.hpp"
#include "lib/openssl/x509.hpp"
#include "peers/pairing.hpp"
#include "peers/pairing_messages.hpp"
#include "peers/peer_calls.hpp"
#include "peers/peer_client.hpp"
#include "peers/peer_api.hpp"
#include "peers/peer_library.hpp"
#include "peers/peer_records.hpp"
#include "peers/peer_stream.hpp"
#include "platform/secret_store.hpp"
#include "settings/settings_database.hpp"
#include "support/child_process.hpp"
#include "support/private_network.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::peers;

namespace {

// A TLS server that plays the other device, with canned answers chosen by request target. Member
// order matters: cert comes before fingerprint and server, which are built from it, and server
// comes last, so it is destroyed first, while the mutex and strings its handler uses still exist.
struct FakePeer {
    openssl::SelfSignedCertificate cert = openssl::make_self_signed_certificate(
        {"peer", "peer.local", "20240101000000Z", "20340101000000Z"});
    // The digest is taken over the certificate's own bytes, the same value the client has to
    // derive from the handshake. It is the reference for every pin in the tests that use this
    // peer.
    std::string fingerprint = openssl::sha256_hex(std::string(cert.certificate.begin(), cert.certificate.end()));
    // Atomic because the server's handler raises it while the test body reads it without taking
    // the mutex.
    std::atomic<int> requests{0};
    // Guards the strings below, which are shared between the handler and the test body. A test
    // that reads last_body or replaces library_answer has to hold it.
    std::mutex mutex;
    std::string last_body;
    std::string last_auth;
    std::string library_answer = "[]";  // what "/api/v2/library/tracks" answers
    http::Server server;

    // The options come from a lambda that is called on the spot, so the TLS configuration is made
    // from this object's own certificate. The handler captures this, so the object has to stay
    // where it was built for as long as the server runs.
    FakePeer()
        : server(
              [this] {
                  http::ServerOptions o;
                  o.tls = openssl::TlsServerConfig::create(cert.certificate, cert.private_key);
                  return o;
              }(),
              [this](http::Request&& req, http::Exchange ex) { answer(std::move(req), std::move(ex)); }) {
        server.start();
    }

    void answer(http::Request&& req, http::Exchange ex) {
        ++requests;
        {
            // The inner block releases the lock before the target is looked at. The track list
            // branch below locks the same non-recursive mutex, so holding it across the whole
            // method would deadlock there.
            std::lock_guard lock(mutex);
            last_body = req.body();
            last_auth = std::string(req[boost::beast::http::field::authorization]);
        }
        // Targets are compared whole, query string included. A known path with "?..." appended
        // matches no branch and ends up in the last one.
        const auto target = std::string(req.target());
        if (target == "/api/v2/hello") {
            Hello h{2, "peer-1", "Peer", "windows", "9.1.4", true, "feed", {"10.0.0.9"}};
            ex.respond(http::json_response(req.version(), http::Status::ok, hello_answer(h)));
        } else if (target == "/api/v2/pair") {
            // Two values are picked for the joining test: a 50-character name, of which 40
            // characters are expected in the stored record, and an HTTPS port of 0, for which the
            // joiner has to put in the port it dialled.
            PairResponse r{"peer-1", std::string(50, 'n'), "windows", "token-for-joiner", 0, {"127.0.0.1", "10.0.0.9"}};
            ex.respond(http::json_response(req.version(), http::Status::ok, pair_response_answer(r)));
        } else if (target == "/status/401") {
            ex.respond(http::json_response(req.version(), http::Status::unauthorized,
                                           R"({"error":"unbekanntes Gerät — bitte neu koppeln"})"));
        } else if (target == "/status/404") {
            ex.respond(http::json_response(req.version(), http::Status::not_found, ""));
        } else if (target == "/endless") {
            // A port that streams (a camera, a radio) or a device gone wrong: the answer never ends.
            http::Response head{http::Status::ok, req.version()};
            head.set(boost::beast::http::field::content_type, "application/json");
            // Each call fills the whole buffer and reports it as full, so the end of the body is
            // never signalled. Spaces are legal JSON whitespace, so the content alone gives a
            // parser no reason to stop early.
            ex.respond_body(std::move(head), [](std::span<char> out) {
                std::fill(out.begin(), out.end(), ' ');
                return out.size();
            }, {});
        } else if (target == "/api/v2/library/tracks") {
            std::lock_guard lock(mutex);
            ex.respond(http::json_response(req.version(), http::Status::ok, library_answer));
        } else if (target == "/status/500") {
            ex.respond(http::json_response(req.version(), http::Status::internal_server_error, "plain text"));
        } else {
            // A success status with a body that cannot be parsed: this drives the client's
            // decoding error, as opposed to its HTTP status errors.
            ex.respond(http::json_response(req.version(), http::Status::ok, "not json"));
        }
    }
    std::uint16_t port() const { return server.port(); }
};

}  // namespace

TEST(PinnedClient, ProbeLearnsTheFingerprintAndThePinDecides) {
    FakePeer peer;
    auto probe = probe_peer_hello("127.0.0.1", peer.port());
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe.value().fingerprint, peer.fingerprint);
    EXPECT_EQ(probe.value().hello.device_id, "peer-1");

    std::string upper = peer.fingerprint;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char can hold. The upper-case pin must be accepted, so hex case does not count
    // in the comparison.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(peer_get_hello("127.0.0.1", peer.port(), upper));

    // Taken after the successful calls above, so the check at the end sees only what the refused
    // pins might have let through.
    const int before = peer.requests;
    const auto url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/api/v2/hello";
    // None of these equals the fingerprint. The last two are near misses: its first 32 characters,
    // and all 64 with a colon after the fourth, 65 in total. They show that a matching prefix is
    // not enough and that separators are not stripped out.
    for (std::string pin : {std::string(64, '0'), std::string(), peer.fingerprint.substr(0, 32),
                            peer.fingerprint.substr(0, 4) + ":" + peer.fingerprint.substr(4)}) {
        std::optional<std::string> seen;
        auto r = peer_request("127.0.0.1", peer.port(), pin, {.path = "/api/v2/hello"}, &seen);
        ASSERT_FALSE(r) << pin;
        EXPECT_EQ(r.error(), "error sending request for url (" + url + ")");
        EXPECT_EQ(seen, peer.fingerprint);  // recorded before the pin was compared
    }
    EXPECT_EQ(peer.requests, before);  // no request left before the handshake passed
}

// Shows where the text after the status code comes from: the "error" field when the body is JSON
// that has one, the raw body when it is plain text, and nothing after the colon and space when the
// body is empty.
TEST(PinnedClient, ErrorAnswersAreWorded) {
    FakePeer peer;
    struct Case {
        const char* path;
        const char* text;
    } cases[] = {
        {"/status/401", "HTTP 401: unbekanntes Gerät — bitte neu koppeln"},
        {"/status/404", "HTTP 404: "},
        {"/status/500", "HTTP 500: plain text"},
    };
    for (const auto& c : cases) {
        auto r = peer_request("127.0.0.1", peer.port(), peer.fingerprint, {.path = c.path});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
    }
    // An answer that does not end is cut at the peer API's body limit, probed or pinned,
    // rather than held in memory until the time-out (which here is far away).
    for (const auto& pin : {std::optional<std::string>(), std::optional<std::string>(peer.fingerprint)}) {
        auto endless = peer_request("127.0.0.1", peer.port(), pin, {.path = "/endless", .timeout = std::chrono::minutes(5)});
        ASSERT_FALSE(endless);
        EXPECT_EQ(endless.error(), "error decoding response body");
    }
    // The fake peer has no branch for this call, so it answers 200 with "not json". The status
    // passes and the failure comes from decoding.
    auto bad = peer_get_sync_changes("127.0.0.1", peer.port(), peer.fingerprint, "t", 0, 500);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "error decoding response body");
    // Nothing is expected to listen on port 1. A failed connection gives the same wording as a
    // refused pin, so callers cannot tell the two apart by the text.
    auto refused = peer_get_hello("127.0.0.1", 1, peer.fingerprint);
    EXPECT_EQ(refused.error(), "error sending request for url (https://127.0.0.1:1/api/v2/hello)");
}

// A listing has no pages: a large library's whole track list is one answer, well beyond
// what any other record of the peer API may take, and it must still come through.
TEST(PinnedClient, ALargeLibrarysWholeTrackListComesThrough) {
    FakePeer peer;
    test::TempDir dir;
    auto db = settings::SettingsDatabase::open(dir.path());
    // The credential store is set for the whole process, so it has to be in place before
    // store_secret below and is taken out again at the end, so that later tests do not inherit it.
    secrets::use_credential_store(std::make_shared<secrets::MemoryCredentialStore>());
    PeerRecord record;
    record.device_id = "peer-1";
    record.name = "Peer";
    record.platform = "windows";
    record.hosts = {"127.0.0.1"};
    record.https_port = peer.port();
    record.fingerprint = peer.fingerprint;
    // This hash is for the token the other device would present to us. Only outgoing calls are
    // made here, so any value will do.
    record.incoming_hash = sha256_hex("unused");
    record.paired_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(upsert_peer_record(db, record));
    // The secret's name is "peer." followed by the device id, the same name under which pairing
    // files the token it receives.
    ASSERT_TRUE(secrets::store_secret("peer.peer-1", "token"));

    std::vector<PeerTrack> tracks(64000);
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        auto& t = tracks[i];
        t.id = static_cast<std::int64_t>(i + 1);
        // Twelve tracks make an album and ten albums an artist. Index 125, for example, gives
        // artist 1, album 10 and track 06.
        t.path = fmt::format("/home/user/Music/Some Artist {}/An Album of Songs ({})/{:02} - A Song Title.flac", i / 120,
                             i / 12, i % 12 + 1);
        t.title = "A Song Title";
        t.artist = fmt::format("Some Artist {}", i / 120);
        t.album = fmt::format("An Album of Songs ({})", i / 12);
        t.genre = "Rock";
        t.year = 1990;
        t.track_number = static_cast<std::int32_t>(i % 12 + 1);
        t.duration = 241.5;
        t.bitrate = 900;
        t.sample_rate = 44100;
        t.channels = 2;
        t.file_size = 30000000;
        t.date_added = t.date_modified = "2026-01-01T00:00:00+00:00";
        t.audio_hash = std::string(64, 'a');
    }
    {
        std::lock_guard lock(peer.mutex);
        peer.library_answer = peer_tracks_answer(tracks);
        // Guards the test itself: if the answer fitted within the ordinary body limit, the call
        // below would succeed without proving that listings are allowed more.
        ASSERT_GT(peer.library_answer.size(), kPeerBodyLimit) << peer.library_answer.size();
    }
    // Only the device id is passed. Host, port, pin and token have to come from the record and the
    // secret stored above.
    auto body = call_peer_library(db, "peer-1", "tracks");
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(read_peer_tracks(body.value()).size(), tracks.size());
    secrets::use_credential_store(nullptr);
}

// A machine without the certificate authorities' bundle (ca-certificates left out of a
// minimal install, or its file emptied by a failed update) still reaches its paired devices:
// the pin alone decides, and it still refuses another certificate.
TEST(PinnedClient, NoCertificateAuthorityIsNeeded) {
    MAVELIN_IN_PRIVATE_NETWORK();  // for its private mounts
    // A mount needs an existing directory as its target, so the step is skipped where there is
    // none. The empty tmpfs hides whatever the directory held, and this has to happen before the
    // first connection is made.
    if (std::filesystem::exists("/etc/ssl/certs")) {
        ASSERT_EQ(::mount("tmpfs", "/etc/ssl/certs", "tmpfs", 0, nullptr), 0) << std::strerror(errno);
    }
    FakePeer peer;
    auto probe = probe_peer_hello("127.0.0.1", peer.port());
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(probe.value().fingerprint, peer.fingerprint);
    auto pinned = peer_get_hello("127.0.0.1", peer.port(), peer.fingerprint);
    EXPECT_TRUE(pinned) << pinned.error();
    EXPECT_FALSE(peer_get_hello("127.0.0.1", peer.port(), std::string(64, '0')));
}

// Runs the joining side once against the fake peer, then checks both ends: what was sent in the
// request, and what was kept in the database and the credential store. Two refusals follow, one
// for pairing with oneself and one for a credential store that is not available.
TEST(Pairing, JoiningSideStoresTokenRecordAndPin) {
    FakePeer peer;
    test::TempDir dir;
    auto db = settings::SettingsDatabase::open(dir.path());
    auto store = std::make_shared<secrets::MemoryCredentialStore>();
    secrets::use_credential_store(store);

    std::string upper = peer.fingerprint;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The pin is given in upper case and the code with blanks around it. The checks below expect
    // the stored pin in lower case and the code sent as "000042": trimmed, but still a string, so
    // its leading zeros survive.
    auto record = pair_with_peer(db, "me", OwnEndpoint{{std::string(64, 'b'), 4535}}, "127.0.0.1", peer.port(), upper,
                                 " 000042 ");
    ASSERT_TRUE(record) << record.error();

    json body;
    {
        std::lock_guard lock(peer.mutex);
        body = json::parse(peer.last_body);
    }
    std::vector<std::string> keys;
    for (auto& [k, v] : body.items()) keys.push_back(k);
    // The comparison covers order as well as names. The expected list is not alphabetical, so the
    // json type has to keep keys in the order they were inserted.
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "device_id", "name", "platform", "token_for_you", "fingerprint",
                                              "https_port", "hosts"}));
    EXPECT_EQ(body["code"], "000042");
    EXPECT_EQ(body["https_port"], 4535);
    const auto sent_token = body["token_for_you"].get<std::string>();
    EXPECT_EQ(sent_token.size(), 32u);

    auto stored = load_peers(db);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].fingerprint, peer.fingerprint);
    EXPECT_EQ(stored[0].https_port, peer.port());  // the answer's 0 means "the port dialled"
    EXPECT_EQ(stored[0].hosts, (std::vector<std::string>{"127.0.0.1", "10.0.0.9"}));
    EXPECT_EQ(stored[0].name, std::string(40, 'n'));
    // The two tokens are kept differently. Of the one made here for the other device, the record
    // holds the hash; the one received has to be sent again later, so it is kept readable in the
    // credential store.
    EXPECT_EQ(stored[0].incoming_hash, sha256_hex(sent_token));
    EXPECT_EQ(store->peek("mavelin-v9", "peer.peer-1"), "token-for-joiner");

    // Our own id is now the one the fake peer answers with, which is how the joiner notices that
    // it has reached itself.
    auto self = pair_with_peer(db, "peer-1", std::nullopt, "127.0.0.1", peer.port(), peer.fingerprint, "1");
    EXPECT_EQ(self.error(), "Das ist dieses Gerät selbst.");

    store->set_available(false);
    auto no_store = pair_with_peer(db, "other", std::nullopt, "127.0.0.1", peer.port(), peer.fingerprint, "1");
    EXPECT_FALSE(no_store);
    secrets::use_credential_store(nullptr);
}

namespace {

// A peer written with python's own TLS and HTTP server and a throw-away certificate from
// `openssl req`: it answers every GET with ten bytes as a range and prints the client's
// port and the target of each request, so a test sees which connection carried it.
constexpr const char* kPythonPeer = R"(import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        print(self.client_address[1], self.path, flush=True)
        self.send_response(206)
        self.send_header("Content-Range", "bytes 0-9/10")
        self.send_header("Content-Length", "10")
        self.end_headers()
        self.wfile.write(b"0123456789")
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// Runs a command to its end and returns its output, trailing newline included. The check is an
// EXPECT because gtest's fatal ASSERT macros only work in functions that return void.
std::string run_to_end(const std::vector<std::string>& argv) {
    test::ChildProcess p(argv);
    auto status = p.wait(20000);
    EXPECT_EQ(status, 0) << argv[0] << ": " << p.err();
    return p.out();
}

// A second, independent peer, so that the fingerprint and the TLS handshake are not checked only
// against our own code. The directory is declared before the process and so is removed after the
// process object is gone.
struct PythonPeer {
    test::TempDir dir;
    std::string fingerprint;  // as `openssl x509 -outform DER | sha256sum` gives it
    std::unique_ptr<test::ChildProcess> process;
    std::uint16_t port = 0;

    PythonPeer() {
        const auto cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
        run_to_end({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-subj", "/CN=peer", "-days", "2", "-keyout", key, "-out", cert});
        // With sh -c, the first argument after the script becomes $0, so the path needs no quoting
        // of its own. sha256sum prints the digest followed by a file name column, and the first 64
        // characters are the digest.
        fingerprint = run_to_end({"sh", "-c", "openssl x509 -in \"$0\" -outform DER | sha256sum", cert}).substr(0, 64);
        std::ofstream(dir.path() / "peer.py") << kPythonPeer;
        process = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"python3", "-u", (dir.path() / "peer.py").string(), cert, key});
        // The script binds to port 0, lets the system choose, and prints the chosen port as its
        // first line. Reading it here tells the test that the socket is bound and leaves only
        // request lines for requests().
        auto line = process->read_line(10000);
        // If no line arrives, port stays 0, which the test checks before using the peer, printing
        // the script's error output.
        if (line) port = static_cast<std::uint16_t>(std::stoi(*line));
    }
    // The (client port, target) lines printed so far.
    std::vector<std::pair<std::string, std::string>> requests() {
        std::vector<std::pair<std::string, std::string>> out;
        // Reading stops once no further line comes within the wait. Lines are consumed, so a
        // second call returns only requests made since the first.
        while (auto line = process->read_line(300)) {
            // "51034 /probe" becomes the pair "51034" and "/probe". Without a blank, find returns
            // npos, npos + 1 wraps to 0, and both halves hold the whole line.
            const auto blank = line->find(' ');
            out.emplace_back(line->substr(0, blank), line->substr(blank + 1));
        }
        return out;
    }
};

}  // namespace

TEST(PinnedClient, ProbeLearnsWhatOpensslSaysAndKeptConnectionsStayPinned) {
    PythonPeer a, b;
    ASSERT_NE(a.port, 0) << a.process->err();
    ASSERT_NE(b.port, 0) << b.process->err();
    ASSERT_EQ(a.fingerprint.size(), 64u);

    std::optional<std::string> seen;
    // Without a pin the certificate is accepted as it is and its fingerprint reported through
    // seen, here compared with what the openssl tool computed.
    auto probe = peer_request("127.0.0.1", a.port, std::nullopt, {.path = "/probe"}, &seen);
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(seen, a.fingerprint);

    // A stream's chunks ride on one connection: one handshake, one pin check.
    auto client = build_peer_http_client(a.fingerprint, std::chrono::seconds(30));
    const auto url_a = peer_base_url("127.0.0.1", a.port) + "/api/v2/library/file?path=x";
    for (int i = 0; i < 3; ++i) {
        // Both ends of the range are inclusive, so 0 to 9 asks for the ten bytes the script always
        // sends.
        auto got = fetch_peer_range(client.client, "tok", url_a, 0, 9);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got.value().body, "0123456789");
    }
    auto served = a.requests();
    // One probe and three range requests.
    ASSERT_EQ(served.size(), 4u);
    std::set<std::string> ports;
    // Starts at 1 to leave out the probe, which was not made through this client. A client port
    // stays the same for the life of a connection, so a single distinct port means that all three
    // chunks shared one.
    for (std::size_t i = 1; i < served.size(); ++i) ports.insert(served[i].first);
    EXPECT_EQ(ports.size(), 1u);

    // The same client towards a server with another certificate makes a new connection,
    // whose handshake the pin refuses before anything is sent.
    const auto url_b = peer_base_url("127.0.0.1", b.port) + "/api/v2/library/file?path=x";
    auto refused = fetch_peer_range(client.client, "tok", url_b, 0, 9);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "error sending request for url (" + url_b + ")");
    // The script prints a line as soon as it handles a GET, so an empty list shows that neither
    // the request nor its token reached the second server.
    EXPECT_TRUE(b.requests().empty());
    // The refusal must not spoil the client: it can still fetch from the server its pin belongs
    // to.
    EXPECT_TRUE(fetch_peer_range(client.client, "tok", url_a, 0, 9));
}
