// Shell operations over the loopback bridge: POST /ipc/<area>:<operation> (the colon as
// the page's encodeURIComponent writes it, too) reaches the operation handler with the
// body as its message, behind the same token; its refusal comes back as the 400 text.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/random_token.hpp"
#include "shell/browser_bridge.hpp"
#include "support/loopback_http.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;


TEST(BrowserOperations, RouteToTheHandlerBehindTheToken) {
    test::TestApp app;
    shell::BrowserBridge bridge(app, 0, random_token());
    std::mutex m;
    std::vector<json> messages;
    bridge.set_operation_handler([&](json message, ipc::Responder r) {
        {
            std::lock_guard lock(m);
            messages.push_back(message);
        }
        r.reject(message["op"].get<std::string>() + " has no meaning here");
    });
    bridge.start();

    auto [status, body] = test::post_ipc(bridge.port(), bridge.token(), "window%3Aset_size",
                               R"({"label": "main", "args": {"width": 320, "height": 80}})");
    EXPECT_EQ(status, 400u);
    EXPECT_EQ(json::parse(body), "window:set_size has no meaning here");
    auto plain = test::post_ipc(bridge.port(), bridge.token(), "dialog:open", "");
    EXPECT_EQ(json::parse(plain.second), "dialog:open has no meaning here");
    // Without the token nothing reaches the handler.
    EXPECT_EQ(test::post_ipc(bridge.port(), "", "window:close", "{}").first, 401u);
    // Command names hold no colon: they still go to the dispatch.
    auto command = test::post_ipc(bridge.port(), bridge.token(), "no_such_command", "{}");
    EXPECT_EQ(json::parse(command.second), "Command no_such_command not found");

    std::lock_guard lock(m);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["op"], "window:set_size");
    EXPECT_EQ(messages[0]["label"], "main");
    EXPECT_EQ(messages[0]["args"]["width"], 320);
    EXPECT_EQ(messages[1], (json{{"op", "dialog:open"}}));
    bridge.stop();
}
