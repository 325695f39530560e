#include "server/ws_hub.hpp"

#include "core/log.hpp"

namespace mavelin::server {

std::string ws_message(std::string_view event, const json& payload) {
    // A name-sorted map, nested records included, as the Remote API answers: "payload"
    // before "type", a track's members as "/api/v1/status" writes them.
    return dump_sorted(sorted_json{{"payload", sorted_json(payload)}, {"type", std::string(event)}});
}

std::uint64_t WsHub::add(const std::shared_ptr<http::WebSocketClient>& client) { return group_.add(client); }

void WsHub::remove(std::uint64_t id) { group_.remove(id); }

void WsHub::close(std::uint64_t id, std::uint16_t code, std::string reason) {
    group_.close(id, code, std::move(reason));
}

void WsHub::broadcast(std::string_view event, const json& payload) noexcept {
    try {
        group_.broadcast(ws_message(event, payload), [this](std::uint64_t id) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            log::error("[ws] connection {} backpressure, dropping event", id);
        });
    } catch (...) {
    }
}

}  // namespace mavelin::server
