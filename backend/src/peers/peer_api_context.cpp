/*
 * Keeps one process-wide context as a shared pointer to const: installing builds the new object
 * before taking the write lock, and readers copy the pointer under a shared lock.
 */
#include "peers/peer_api_context.hpp"

#include <mutex>
#include <shared_mutex>

namespace mavelin::peers {

namespace {
std::shared_mutex g_mutex;
std::shared_ptr<const PeerApiContext> g_context;
}  // namespace

void install_peer_api_context(PeerApiContext context) {
    auto next = std::make_shared<const PeerApiContext>(std::move(context));
    std::unique_lock lock(g_mutex);
    g_context = std::move(next);
}

std::shared_ptr<const PeerApiContext> peer_api_context() noexcept {
    std::shared_lock lock(g_mutex);
    return g_context;
}

}  // namespace mavelin::peers
