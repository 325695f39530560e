#pragma once
// A fake of an outside web service on 127.0.0.1: records every request and answers what
// the test sets (one scripted answer per request in turn, then the default answer).
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.hpp"

namespace mavelin::test {

class FakeService {
public:
    FakeService()
        : server_([this](const HttpExchange& ex, LoopbackServer& s) { return answer(ex, s); }) {}

    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

    // Answers for the next requests, in order; afterwards `fallback` answers.
    void script(std::vector<ServedReply> replies) {
        std::lock_guard lock(mutex_);
        for (auto& r : replies) script_.push_back(std::move(r));
    }
    void set_default(ServedReply r) {
        std::lock_guard lock(mutex_);
        fallback_ = std::move(r);
    }
    // Answers what the scripted answers leave, by the request, as a service that checks what
    // it is sent; nullopt leaves the request to the default answer.
    void judge(std::function<std::optional<ServedReply>(const HttpExchange&)> j) {
        std::lock_guard lock(mutex_);
        judge_ = std::move(j);
    }
    // The next request waits this long before its answer (a service that never answers).
    void stall_ms(int ms) {
        std::lock_guard lock(mutex_);
        stall_ms_ = ms;
    }

    std::vector<HttpExchange> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

private:
    ServedReply answer(const HttpExchange& ex, LoopbackServer& s) {
        int stall = 0;
        ServedReply r;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(ex);
            stall = stall_ms_;
            if (!script_.empty()) {
                r = std::move(script_.front());
                script_.pop_front();
            } else if (auto judged = judge_ ? judge_(ex) : std::nullopt) {
                r = std::move(*judged);
            } else {
                r = fallback_;
            }
        }
        if (stall > 0) s.wait_or_stop(stall);
        return r;
    }

    mutable std::mutex mutex_;
    std::vector<HttpExchange> requests_;
    std::deque<ServedReply> script_;
    std::function<std::optional<ServedReply>(const HttpExchange&)> judge_;
    ServedReply fallback_{200, {}, "{}"};
    int stall_ms_ = 0;
    LoopbackServer server_;  // last: stops before the members it uses go
};

// A form body's parameters, decoded ("+" a space, %XX a byte).
inline std::map<std::string, std::string> form_fields(const std::string& body) {
    auto decode = [](std::string_view s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '+') {
                out += ' ';
            } else if (s[i] == '%' && i + 2 < s.size()) {
                out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
                i += 2;
            } else {
                out += s[i];
            }
        }
        return out;
    };
    std::map<std::string, std::string> fields;
    std::size_t pos = 0;
    while (pos <= body.size() && !body.empty()) {
        auto amp = body.find('&', pos);
        auto pair = std::string_view(body).substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        auto eq = pair.find('=');
        fields[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return fields;
}

}  // namespace mavelin::test
