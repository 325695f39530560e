#pragma once
// A WebDriver session on the real program on an X server of its own: WebKitWebDriver
// starts mavelin_v9 (which honours automation with MAVELIN_AUTOMATION=1) and drives its
// windows.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/json.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "support/x_server.hpp"

namespace mavelin::test {

class WebDriverSession {
public:
    static bool tools_present() {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/WebKitWebDriver", "/usr/bin/dbus-run-session"})
            if (::access(tool, X_OK) != 0) return false;
        return true;
    }

    // The desktop program's environment on `display`, with everything it keeps in `dir`;
    // `more` adds to it or replaces what it sets.
    static std::map<std::string, std::string> program_env(const TempDir& dir, const std::string& display,
                                                          std::map<std::string, std::string> more = {}) {
        std::map<std::string, std::string> env{{"DISPLAY", display},
                                               {"GDK_BACKEND", "x11"},
                                               {"WAYLAND_DISPLAY", ""},
                                               {"MAVELIN_DATA_DIR", (dir / "db").string()},
                                               {"XDG_CONFIG_HOME", (dir / "config").string()},
                                               {"XDG_DATA_HOME", (dir / "data").string()},
                                               {"XDG_CACHE_HOME", (dir / "cache").string()},
                                               {"XDG_RUNTIME_DIR", dir.runtime_dir()},
                                               {"MAVELIN_SHELL", ""},
                                               {"ASAN_OPTIONS", "detect_leaks=0"}};
        // What the caller gives wins over the defaults (merge would keep the defaults).
        for (auto& [key, value] : more) env[key] = std::move(value);
        return env;
    }

    // Starts the driver and a session on the program; `ok()` tells whether both came up.
    // `screen` is the X screen's size; `on_display` runs once the X server is up and before
    // the program starts (to bring up a window manager there, say).
    explicit WebDriverSession(const TempDir& dir, const std::string& screen = "1280x800x24",
                              const std::function<void(const std::string&)>& on_display = {})
        : x_(screen) {
        if (!x_.display()) return;
        if (on_display) on_display(*x_.display());
        // The port is free when picked and bound by the driver only later: a test running
        // beside this one may take it in between, and the driver then ends. Another port.
        bool up = false;
        for (int attempt = 0; attempt < 3 && !up; ++attempt) {
            port_ = free_port();
            driver_.emplace(std::vector<std::string>{"dbus-run-session", "--", "WebKitWebDriver",
                                                     "--port=" + std::to_string(port_)},
                            program_env(dir, *x_.display(), {{"MAVELIN_AUTOMATION", "1"}}));
            bool ended = false;
            wait_until(
                [&] {
                    auto st = send(boost::beast::http::verb::get, "/status");
                    up = st && (*st)["value"].value("ready", false);
                    ended = !up && driver_->wait(0).has_value();
                    return up || ended;
                },
                kStartDeadline);
            if (!ended) break;
        }
        if (!up) return;
        const std::string program = std::string(MAVELIN_BINARY_DIR) + "/bin/mavelin_v9";
        auto session = send(boost::beast::http::verb::post, "/session",
                            json{{"capabilities",
                                  {{"alwaysMatch",
                                    {{"webkitgtk:browserOptions", {{"binary", program}, {"args", json::array()}}}}}}}});
        if (session && (*session)["value"].contains("sessionId"))
            base_ = "/session/" + (*session)["value"]["sessionId"].get<std::string>();
    }
    ~WebDriverSession() {
        if (!base_.empty()) send(boost::beast::http::verb::delete_, base_);
    }

    bool ok() const { return !base_.empty(); }
    // The X server's ":N", for tools that look at the windows themselves.
    const std::optional<std::string>& display() const noexcept { return x_.display(); }
    std::string driver_errors() { return driver_ ? driver_->err() : std::string(); }

    // The command's "value", or null when the driver did not answer.
    json command(boost::beast::http::verb verb, const std::string& path, const json& body = nullptr) {
        auto r = send(verb, base_ + path, body);
        return r ? (*r)["value"] : json();
    }
    json execute_sync(const std::string& script, json args = json::array()) {
        return command(boost::beast::http::verb::post, "/execute/sync", json{{"script", script}, {"args", args}});
    }
    json execute_async(const std::string& script, json args = json::array()) {
        return command(boost::beast::http::verb::post, "/execute/async", json{{"script", script}, {"args", args}});
    }

    // Polls the page until `script` returns true; false once the start deadline has passed.
    bool page_until(const std::string& script) {
        return wait_until([&] { return execute_sync(script) == true; }, kStartDeadline,
                          std::chrono::milliseconds(100));
    }

    // Waits until the current window's page has loaded and rendered text.
    bool wait_for_page() {
        return wait_until(
            [&] {
                json page = execute_sync(
                    "return [document.readyState, document.body ? document.body.innerText.trim().length : 0]");
                return page.is_array() && page[0] == "complete" && page[1].get<int>() > 0;
            },
            kStartDeadline, std::chrono::milliseconds(100));
    }

private:
    // The driver, the program and its first page come up in seconds on a quiet machine and
    // in many more on a loaded one.
    static constexpr std::chrono::milliseconds kStartDeadline{90'000};

    static std::uint16_t free_port() {
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return a.local_endpoint().port();
    }

    std::optional<json> send(boost::beast::http::verb verb, const std::string& target, const json& body = nullptr) {
        namespace http = boost::beast::http;
        try {
            boost::asio::io_context ioc;
            boost::beast::tcp_stream s(ioc);
            s.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
            http::request<http::string_body> req{verb, target, 11};
            req.set(http::field::host, "127.0.0.1");
            if (!body.is_null()) {
                req.set(http::field::content_type, "application/json");
                req.body() = body.dump();
            }
            req.prepare_payload();
            http::write(s, req);
            boost::beast::flat_buffer buf;
            http::response<http::string_body> res;
            http::read(s, buf, res);
            return json::parse(res.body());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    XServer x_;  // outlives the driver and the program on it
    std::uint16_t port_ = 0;
    std::optional<ChildProcess> driver_;
    std::string base_;
};

}  // namespace mavelin::test
