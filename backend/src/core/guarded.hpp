#pragma once
// A value behind one mutex that can be poisoned: when a section ends by an exception other
// than mavelin::Error (an expected failure), the work crashed half-way and the value may be
// inconsistent, so every later section fails with PoisonedLock instead of running.
#include <atomic>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/error.hpp"

namespace mavelin {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

class PoisonedLock : public Error {
public:
    PoisonedLock() : Error(kPoisonedLockText) {}
};

template <class T>
class Guarded {
public:
    template <class... A>
    explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs `f(T&)` holding the lock for the whole call (network work included, when `f`
    // does it). Throws PoisonedLock when poisoned; rethrows what `f` throws, poisoning
    // first unless it is a mavelin::Error.
    template <class F>
    auto locked(F&& f) -> std::invoke_result_t<F, T&> {
        return locked_or(std::forward<F>(f), [] { throw PoisonedLock(); });
    }

    // The same with the caller's own failure for a poisoned lock: `on_poisoned()` runs
    // under the lock instead of `f` and must throw.
    template <class F, class P>
    auto locked_or(F&& f, P&& on_poisoned) -> std::invoke_result_t<F, T&> {
        std::unique_lock lock(mutex_);
        if (poisoned_.load(std::memory_order_relaxed)) {
            std::forward<P>(on_poisoned)();
            throw PoisonedLock();
        }
        try {
            return std::forward<F>(f)(value_);
        } catch (const Error&) {
            throw;
        } catch (...) {
            poisoned_.store(true, std::memory_order_relaxed);
            throw;
        }
    }

    bool poisoned() const noexcept { return poisoned_.load(std::memory_order_relaxed); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace mavelin
