#pragma once
// One long-lived connection behind one mutex. A section that ends by an exception other
// than mavelin::Error (an expected failure such as an SQLite error) is a crash of that
// work: the lock is poisoned and every later call fails with the poison text, while the
// rest of the program keeps running.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace mavelin::sqlite {

class PoisonedError : public mavelin::Error {
public:
    using mavelin::Error::Error;
};

inline constexpr const char* kDatabasePoisoned = "Database lock poisoned";

class Database {
public:
    explicit Database(Connection conn) : conn_(std::move(conn)) {}
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs `f(Connection&)` under the lock. Throws PoisonedError(poison_text) when the lock
    // is poisoned; rethrows whatever `f` throws, poisoning first unless it is a mavelin::Error.
    template <class F>
    auto locked(F&& f, const char* poison_text = kDatabasePoisoned) -> std::invoke_result_t<F, Connection&> {
        std::unique_lock lock(mutex_);
        if (poisoned_.load(std::memory_order_relaxed)) throw PoisonedError(poison_text);
        try {
            return std::forward<F>(f)(conn_);
        } catch (const mavelin::Error&) {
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
    Connection conn_;
};

}  // namespace mavelin::sqlite
