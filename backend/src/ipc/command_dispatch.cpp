/*
 * Looks a call's name up in the length-sorted vocabulary and uses the index found for both the
 * command's kind and its registered wrapper. A Sync wrapper runs in place, an Async one as a
 * runtime task. An unknown name and a known one without a wrapper end alike, as false, which
 * dispatch_or_reject turns into a rejection.
 */
#include "ipc/command_dispatch.hpp"

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "ipc/command_registry.hpp"
#include "ipc/command_vocabulary.hpp"
#include "ipc/runtime.hpp"

namespace mavelin::ipc {

namespace {
// The vocabulary is sorted by length: group_start[n] is the first index of length n.
struct LengthGroups {
    // Reaches one past the longest length: for a 33-byte name find_command reads start[34] as the
    // end of its group.
    std::array<int, kMaxNameLength + 2> start{};
    LengthGroups() {
        std::size_t i = 0;
        for (std::size_t n = 0; n <= kMaxNameLength + 1; ++n) {
            while (i < kVocabularySize && kVocabulary[i].name.size() < n) ++i;
            start[n] = static_cast<int>(i);
        }
    }
};
const LengthGroups& groups() {
    static const LengthGroups g;
    return g;
}
}  // namespace

int find_command(std::string_view name) noexcept {
    std::size_t n = name.size();
    if (n < kMinNameLength || n > kMaxNameLength) return -1;
    const auto& g = groups();
    for (int i = g.start[n]; i < g.start[n + 1]; ++i)
        if (std::memcmp(kVocabulary[static_cast<std::size_t>(i)].name.data(), name.data(), n) == 0) return i;
    return -1;
}

bool dispatch(Call&& call) {
    int index = find_command(call.name);
    const Handler* handler = handler_at(index);
    // Nothing has been moved out yet, so on false the caller still holds the whole call.
    if (!handler) return false;
    if (kVocabulary[static_cast<std::size_t>(index)].kind == CommandKind::Sync) {
        Call local = std::move(call);
        (*handler)(local);
        return true;
    }
    // Shared, so the call lives as long as the task and the catch below can still reach the
    // responder.
    auto task = std::make_shared<Call>(std::move(call));
    try {
        Runtime::instance().spawn([task, handler] { (*handler)(*task); });
    } catch (const Error& e) {
        // Left to leave here, it would end the program from the window's message handler.
        task->responder.reject(e.what());
    }
    return true;
}

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

void dispatch_or_reject(Call&& call) {
    Responder responder = call.responder;
    std::string name = call.name;
    if (!dispatch(std::move(call))) responder.reject(not_found_text(name));
}

}  // namespace mavelin::ipc
