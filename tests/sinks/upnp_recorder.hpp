/*
 * Answers HTTP requests from tables the test fills, and logs the ones that carry actions. A
 * request is checked against the redirects first; after that a GET looks up a page, while a
 * request with another method is logged and answered from the one-time queue, the lasting answers
 * or the default, in that order of preference. One mutex covers the tables and the log, so a test
 * may change or read them while the server runs. A reply must be set before the client asks for
 * it.
 */
#pragma once
// A UPnP device played by our own HTTP server core: it serves descriptions by path,
// records every SOAP request as it arrived, and answers each action with what the test set
// (by default 200 and an empty response element).
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/server.hpp"

namespace mavelin::test {

struct SoapRequest {
    std::string target;
    std::string action;  // from SOAPAction, after '#'
    std::string soap_action_header;
    std::string content_type;
    std::string body;
};

class UpnpRecorder {
public:
    // The handler captures this, so the object has to stay where it was built; the mutex member
    // already rules out copying and moving. With port 0 the system picks a free port, so tests
    // take the address from base().
    explicit UpnpRecorder(std::string address = "127.0.0.1", std::uint16_t port = 0)
        : server_(options(std::move(address), port), [this](http::Request&& r, http::Exchange ex) { handle(std::move(r), ex); }) {
        server_.start();
    }
    ~UpnpRecorder() { server_.stop(); }

    std::uint16_t port() const noexcept { return server_.port(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }

    // The path is compared with the whole request target, query string included.
    void describe(std::string path, std::string xml, unsigned status = 200) {
        std::lock_guard l(mutex_);
        pages_[std::move(path)] = {status, std::move(xml)};
    }
    void answer(std::string action, unsigned status, std::string body) {
        std::lock_guard l(mutex_);
        answers_[std::move(action)] = {status, std::move(body)};
    }
    // The next `action` only is answered so; later ones as answer() set.
    void answer_once(std::string action, unsigned status, std::string body) {
        // Calls for one action queue up: two calls answer the next two requests in that order.
        std::lock_guard l(mutex_);
        once_[std::move(action)].push_back({status, std::move(body)});
    }
    // Any request to `path` is answered with a redirect to `location`.
    void redirect(std::string path, std::string location) {
        std::lock_guard l(mutex_);
        redirects_[std::move(path)] = std::move(location);
    }
    std::vector<SoapRequest> requests() const {
        std::lock_guard l(mutex_);
        return requests_;
    }
    std::vector<std::string> actions() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r.action);
        return out;
    }

private:
    static http::ServerOptions options(std::string address, std::uint16_t port) {
        http::ServerOptions o;
        o.address = std::move(address);
        o.port = port;
        o.thread_name = "upnp-fake";
        return o;
    }

    void handle(http::Request&& r, const http::Exchange& ex) {
        const std::string target(r.target());
        std::pair<unsigned, std::string> reply{404, "not found"};
        std::string location;
        {
            std::lock_guard l(mutex_);
            // Checked before the method, so a redirected action never reaches requests_.
            if (auto it = redirects_.find(target); it != redirects_.end()) {
                location = it->second;
            } else if (r.method() == http::beast_http::verb::get) {
                if (auto p = pages_.find(target); p != pages_.end()) reply = p->second;
            } else {
                SoapRequest s;
                s.target = target;
                s.soap_action_header = std::string(r["SOAPAction"]);
                s.content_type = std::string(r["Content-Type"]);
                s.body = r.body();
                // The header value is quoted: from "urn:x:1#Pause" the part after '#' is Pause
                // with the closing quote, which is then dropped. Without a '#' the action stays
                // empty.
                auto hash = s.soap_action_header.find('#');
                if (hash != std::string::npos) {
                    s.action = s.soap_action_header.substr(hash + 1);
                    if (!s.action.empty() && s.action.back() == '"') s.action.pop_back();
                }
                auto a = answers_.find(s.action);
                reply = a != answers_.end() ? a->second
                                            : std::pair<unsigned, std::string>{200, "<u:" + s.action + "Response/>"};
                if (auto o = once_.find(s.action); o != once_.end() && !o->second.empty()) {
                    reply = o->second.front();
                    o->second.erase(o->second.begin());
                }
                requests_.push_back(std::move(s));
            }
        }
        // Built from copies, after the lock is released.
        http::Response res;
        res.version(r.version());
        if (!location.empty()) {
            res.result(http::Status::found);
            res.set("Location", location);
        } else {
            res.result(reply.first);
            res.set("Content-Type", "text/xml; charset=\"utf-8\"");
            res.body() = reply.second;
        }
        // Sets the length from the body, so it has to follow the body.
        res.prepare_payload();
        ex.respond(std::move(res));
    }

    mutable std::mutex mutex_;
    std::map<std::string, std::pair<unsigned, std::string>> pages_, answers_;
    std::map<std::string, std::vector<std::pair<unsigned, std::string>>> once_;
    std::map<std::string, std::string> redirects_;
    std::vector<SoapRequest> requests_;
    // Declared last: built after the tables its handler uses, and destroyed before them.
    http::Server server_;
};

}  // namespace mavelin::test
