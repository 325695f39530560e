/*
 * Runs an HTTPS server inside the test with a self-signed certificate made for localhost. The
 * constructor writes that certificate out as PEM and starts the server. Each request goes through
 * one handler, which records it and turns the callback's status and JSON into the response. The
 * handler, seen() and set() share one mutex, so a test may inspect requests or swap answers while
 * the server runs.
 */
#pragma once
// A fake JSON service over TLS on loopback, for the sources' tests of servers and account
// services that speak HTTPS.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "http/server.hpp"
#include "lib/openssl/tls.hpp"
#include "lib/openssl/x509.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::test {

// A fake service on https://localhost:<port> that answers JSON and keeps what it was
// asked; its certificate is trusted by whoever names ca_file() in MAVELIN_EXTRA_CA_FILE.
class FakeTlsService {
public:
    struct Seen {
        std::string method, target;
        std::map<std::string, std::string> headers;  // names in lower case
    };
    using Answer = std::function<std::pair<int, json>(const Seen&)>;
    explicit FakeTlsService(const TempDir& dir, Answer answer) : answer_(std::move(answer)) {
        auto made = openssl::make_self_signed_certificate({"localhost", "localhost", "20200101000000Z", "20991231000000Z"});
        // d2i_X509 moves the pointer it is given past the bytes it parsed, so it gets this
        // separate one.
        const unsigned char* p = made.certificate.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(made.certificate.size()));
        pem_ = (dir / "service-ca.pem").string();
        FILE* f = std::fopen(pem_.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
        X509_free(cert);
        http::ServerOptions options;
        options.tls = openssl::TlsServerConfig::create(made.certificate, made.private_key);
        server_ = std::make_unique<http::Server>(options, [this](http::Request&& req, http::Exchange ex) {
            Seen s{std::string(req.method_string()), std::string(req.target()), {}};
            for (const auto& f : req) {
                std::string name(f.name_string());
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // A repeated header keeps only its last value.
                s.headers[name] = std::string(f.value());
            }
            std::pair<int, json> reply;
            {
                // Held while the callback runs, so a callback that calls seen() or set() on this
                // service would deadlock; the response goes out after release.
                std::lock_guard lock(mutex_);
                seen_.push_back(s);
                reply = answer_(s);
            }
            ex.respond(http::json_response(req.version(), static_cast<http::Status>(reply.first), dump(reply.second)));
        });
        server_->start();
        url_ = "https://localhost:" + std::to_string(server_->port());
    }
    // The handler uses this object's members, so the server is stopped before they are destroyed.
    ~FakeTlsService() { server_->stop(); }
    const std::string& url() const { return url_; }
    const std::string& ca_file() const { return pem_; }
    // Returns a copy; later requests do not appear in it.
    std::vector<Seen> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Requests already recorded stay in seen().
    void set(Answer a) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(a);
    }

private:
    std::mutex mutex_;
    std::vector<Seen> seen_;
    Answer answer_;
    std::string pem_, url_;
    std::unique_ptr<http::Server> server_;
};


}  // namespace mavelin::test
