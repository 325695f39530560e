#pragma once
// What the sink commands of every kind share: a discovery's network search runs as one
// task of the blocking pool (it holds its thread for the whole listening time; a task that
// fails is worded "spawn_blocking: ..."), and a device command runs its operation only on
// a successful lookup, passing either error text on unchanged.
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "core/panic_hook.hpp"
#include "ipc/runtime.hpp"

namespace mavelin::sinks {

// Listening time of a discovery without `timeoutSecs`.
inline constexpr std::uint64_t kDefaultListenSecs = 3;

// Runs `search` (returning a Result) on the blocking pool and waits for its answer.
template <class F>
auto search_on_pool(const char* what, F search) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    return run_blocking([what, search = std::move(search)]() mutable -> R {
        try {
            return search();
        } catch (const std::exception& e) {
            report_panic(std::string(what) + ": " + e.what());
            return fail(std::string("spawn_blocking: ") + e.what());
        }
    });
}

// `op(device)` for a looked-up device, or the lookup's error.
template <class T>
Result<T> then(const auto& looked_up, auto&& op) {
    if (!looked_up) return fail(looked_up.error());
    return op(looked_up.value());
}

}  // namespace mavelin::sinks
