#pragma once
// The push channel's hub: every player and radio event the shell forwards to the windows
// goes, as one JSON text {"payload":…,"type":…}, to every authorised WebSocket client.
// A client's queue holds at most 256 messages; a message that finds it full is dropped for
// that client and counted, so a stalled client never holds up the forwarder or the others.
// One hub per process (managed state), shared by the forwarder and the LAN server.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/server.hpp"

namespace mavelin::server {

inline constexpr std::size_t kWsQueueCapacity = 256;

class WsHub {
public:
    // Ids start at 0 and are never reused during the process's life.
    std::uint64_t add(const std::shared_ptr<http::WebSocketClient>& client);
    void remove(std::uint64_t id);
    void close(std::uint64_t id, std::uint16_t code = 0, std::string reason = {});
    // Messages dropped for full queues since the start; read without locking.
    std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    std::size_t clients() { return group_.size(); }

    // Any thread; never waits and never throws.
    void broadcast(std::string_view event, const json& payload) noexcept;

private:
    http::WebSocketGroup group_;
    std::atomic<std::uint64_t> dropped_{0};
};

// The message text of one event.
std::string ws_message(std::string_view event, const json& payload);

inline void ws_broadcast(WsHub& hub, std::string_view event, const json& payload) noexcept {
    hub.broadcast(event, payload);
}

}  // namespace mavelin::server
