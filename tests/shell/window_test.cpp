// The real window under Xvfb, driven by WebKitWebDriver: the front end shows, a call goes
// through the script message handler and back, the screenshot lands in the test log, and
// closing the window ends the program with its "stop" row.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/json.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;

namespace {

struct Driver {
    std::uint16_t port;

    std::optional<json> send(http::verb verb, const std::string& target, const json& body = nullptr) {
        try {
            asio::io_context ioc;
            beast::tcp_stream s(ioc);
            s.connect({asio::ip::make_address("127.0.0.1"), port});
            http::request<http::string_body> req{verb, target, 11};
            req.set(http::field::host, "127.0.0.1");
            if (!body.is_null()) {
                req.set(http::field::content_type, "application/json");
                req.body() = body.dump();
            }
            req.prepare_payload();
            http::write(s, req);
            beast::flat_buffer buf;
            http::response<http::string_body> res;
            http::read(s, buf, res);
            return json::parse(res.body());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
};

std::uint16_t free_port() {
    asio::io_context ioc;
    asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

std::string base64_decode(const std::string& in) {
    std::string out(in.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0) return {};
    std::size_t pad = in.size() >= 2 ? (in[in.size() - 1] == '=') + (in[in.size() - 2] == '=') : 0;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

}  // namespace

TEST(Window, ShowsTheFrontEndAndAnswersCalls) {
    for (const char* tool : {"/usr/bin/xvfb-run", "/usr/bin/WebKitWebDriver", "/usr/bin/dbus-run-session"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    test::TempDir dir;
    Driver d{free_port()};
    test::ChildProcess driver({"xvfb-run", "-a", "dbus-run-session", "--", "WebKitWebDriver",
                               "--port=" + std::to_string(d.port)},
                              {{"MAVELIN_AUTOMATION", "1"},
                               {"MAVELIN_DATA_DIR", (dir / "db").string()},
                               {"XDG_CONFIG_HOME", (dir / "config").string()},
                               {"XDG_DATA_HOME", (dir / "data").string()},
                               {"XDG_CACHE_HOME", (dir / "cache").string()},
                               {"MAVELIN_SHELL", ""},
                               {"ASAN_OPTIONS", "detect_leaks=0"}});
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        auto st = d.send(http::verb::get, "/status");
        up = st && (*st)["value"].value("ready", false);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << driver.err();

    const std::string program = std::string(MAVELIN_BINARY_DIR) + "/bin/mavelin_v9";
    auto session = d.send(http::verb::post, "/session",
                          json{{"capabilities",
                                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", program}, {"args", json::array()}}}}}}}});
    ASSERT_TRUE(session && (*session)["value"].contains("sessionId")) << (session ? session->dump() : "no answer");
    const std::string base = "/session/" + (*session)["value"]["sessionId"].get<std::string>();

    // The page is ours and has rendered some text.
    json page;
    for (int i = 0; i < 150; ++i) {
        auto r = d.send(http::verb::post, base + "/execute/sync",
                        json{{"script", "return [location.href, document.readyState, document.body ? "
                                        "document.body.innerText.trim().length : 0]"},
                             {"args", json::array()}});
        if (r) page = (*r)["value"];
        if (page.is_array() && page[1] == "complete" && page[2].get<int>() > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(page.is_array()) << page.dump();
    EXPECT_EQ(page[0], "mavelin://app/");
    EXPECT_EQ(page[1], "complete");
    EXPECT_GT(page[2].get<int>(), 0);

    // A call through the message handler gets one reply with the command's result, and an
    // unknown command gets its error text.
    auto call = [&](const std::string& cmd) {
        auto r = d.send(http::verb::post, base + "/execute/async",
                        json{{"script", "const done = arguments[arguments.length - 1];"
                                        "window.webkit.messageHandlers.ipc.postMessage({cmd: arguments[0], args: {}})"
                                        ".then(done, (e) => done(String(e)));"},
                             {"args", json::array({cmd})}});
        return r ? (*r)["value"] : json();
    };
    json ok = call("storage_status");
    EXPECT_EQ(ok.value("ok", false), true) << ok.dump();
    EXPECT_EQ(ok["value"].value("allFiles", false), true) << ok.dump();
    json bad = call("no_such_command");
    EXPECT_EQ(bad.value("ok", true), false) << bad.dump();
    EXPECT_EQ(bad.value("error", ""), "Command no_such_command not found") << bad.dump();

    // The page's stored values live in the profile folder the start-up carries over.
    d.send(http::verb::post, base + "/execute/sync",
           json{{"script", "localStorage.setItem('mavelin-test', '1'); return true"}, {"args", json::array()}});

    // The screenshot goes into the test log, once two frames have been painted.
    d.send(http::verb::post, base + "/execute/async",
           json{{"script", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => "
                           "setTimeout(done, 300)));"},
                {"args", json::array()}});
    auto text = d.send(http::verb::post, base + "/execute/sync",
                       json{{"script", "return document.body.innerText.trim().slice(0, 200)"}, {"args", json::array()}});
    if (text) std::cout << "page text: " << (*text)["value"].dump() << "\n";
    auto shot = d.send(http::verb::get, base + "/screenshot");
    ASSERT_TRUE(shot && (*shot)["value"].is_string()) << (shot ? shot->dump() : "no answer");
    std::string png = base64_decode((*shot)["value"].get<std::string>());
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_GT(png.size(), 1000u);
    fs::path log_dir = fs::path(MAVELIN_BINARY_DIR) / "test-logs";
    fs::create_directories(log_dir);
    fs::path out = log_dir / "main-window.png";
    std::ofstream(out, std::ios::binary) << png;
    std::cout << "screenshot of the main window: " << out.string() << "\n";
    RecordProperty("screenshot", out.string());

    // Closing the window (the page's own window.close(), as the driver does it): the last
    // window closed ends the program, which records its "stop" row.
    d.send(http::verb::delete_, base + "/window");
    std::vector<std::string> rows;
    for (int i = 0; i < 100; ++i) {
        rows.clear();
        try {
            auto c = sqlite::Connection::open((dir / "db" / "stats.db").string());
            auto st = c.prepare("SELECT event_type FROM app_focus_events ORDER BY id");
            while (st.step()) rows.push_back(st.text(0));
        } catch (const std::exception&) {
        }
        if (rows.size() >= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{"start", "stop"}));
    d.send(http::verb::delete_, base);
    fs::path profile = dir / "data" / "com.mavelin.v9" / "EBWebView" / "Default";
    EXPECT_TRUE(fs::exists(profile) && !fs::is_empty(profile)) << profile;
}
