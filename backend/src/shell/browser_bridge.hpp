#pragma once
// The loopback browser bridge: serves the front end's assets (the embedded asset table)
// on 127.0.0.1, takes command calls as POST /ipc/<command> and pushes every event to the
// pages connected on the WebSocket /ipc/events. A random token per start guards every call and the WebSocket,
// and a page of any other origin is refused, so no other local page or user can drive
// the player.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/command_call.hpp"

namespace mavelin::shell {

class BrowserBridge {
public:
    // Runs a command call where the program wants it (synchronous commands belong on the
    // main loop); the default runs it on the bridge's own thread.
    using Executor = std::function<void(std::function<void()>)>;

    // Binds 127.0.0.1:`port` (0: any free port). Throws mavelin::Error when it cannot listen.
    BrowserBridge(App& app, std::uint16_t port, std::string token, Executor executor = {});
    ~BrowserBridge();
    BrowserBridge(const BrowserBridge&) = delete;
    BrowserBridge& operator=(const BrowserBridge&) = delete;

    // Takes the shell's operations: POST /ipc/<area>:<operation> (the colon also written
    // %3A) with the body {"label", "args"} goes to `handler` with the body as the message
    // and "op" set, through the executor. Without a handler such names are unknown
    // commands. Set it before start().
    using OperationHandler = std::function<void(json message, ipc::Responder responder)>;
    void set_operation_handler(OperationHandler handler);

    // Starts serving on threads of its own.
    void start();
    // Stops serving and joins the threads. Idempotent.
    void stop() noexcept;

    std::uint16_t port() const noexcept;
    const std::string& token() const noexcept;
    // "http://127.0.0.1:<port>/?token=<token>"
    std::string front_end_url() const;

    // Sends {"event": name, "payload": payload} to every connected page. Any thread; a
    // page that falls too far behind loses messages rather than holding the others up.
    void broadcast(std::string_view event, const json& payload) noexcept;
    // The pages whose event socket is open now (a page counts once its handshake is done).
    std::size_t listening_pages() const noexcept;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace mavelin::shell
