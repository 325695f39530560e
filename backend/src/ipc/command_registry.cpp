/*
 * Keeps one wrapper slot per vocabulary entry, filled by name at registration and read by index at
 * dispatch. An empty slot reads as null, so a vocabulary name without a body is treated like an
 * unknown one.
 */
#include "ipc/command_registry.hpp"

#include <array>
#include <mutex>
#include <stdexcept>
#include <vector>


namespace mavelin::ipc {

namespace {
// Built on first use, so registrations run by static initialisers in other files find it ready.
std::array<Handler, kVocabularySize>& table() {
    static std::array<Handler, kVocabularySize> t;
    return t;
}
}  // namespace

bool register_handler(std::string_view name, Handler handler) {
    int index = find_command(name);
    if (index < 0) throw std::logic_error(fmt::format("command {} is not in the vocabulary", name));
    auto& slot = table()[static_cast<std::size_t>(index)];
    if (slot) throw std::logic_error(fmt::format("command {} registered twice", name));
    slot = std::move(handler);
    return true;
}

const Handler* handler_at(int index) noexcept {
    if (index < 0 || static_cast<std::size_t>(index) >= kVocabularySize) return nullptr;
    const auto& h = table()[static_cast<std::size_t>(index)];
    return h ? &h : nullptr;
}

void detail::park_unanswered(const Responder& r) {
    // Never destroyed: the calls parked here end with the process.
    static auto* parked = new std::vector<Responder>;
    // Sync and async wrappers may park from different threads.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    parked->push_back(r);
}

}  // namespace mavelin::ipc
