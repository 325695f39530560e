#pragma once
// One long-lived connection behind one mutex. A section that ends by an exception other
// than mavelin::Error (an expected failure such as an SQLite error) is a crash of that
// work: the lock is poisoned and every later call fails with the poison text, while the
// rest of the program keeps running.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "core/guarded.hpp"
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
        return conn_.locked_or(std::forward<F>(f), [poison_text] { throw PoisonedError(poison_text); });
    }

    // locked() inside BEGIN IMMEDIATE ... COMMIT, rolled back when `f` throws. The file's
    // write lock comes first, waited for within the busy timeout while another connection
    // writes; a transaction that read first would have to upgrade, and SQLite refuses that
    // at once ("database is locked") while another connection holds the write lock.
    // Counted for yield_to_writers from before the lock is taken until it is let go. With
    // ForeignKeys::Off the connection's foreign keys are off for the transaction and back on
    // after it, whatever happens: SQLite ignores the switch inside a transaction.
    enum class ForeignKeys { Enforced, Off };
    template <class F>
    auto write(F&& f, const char* poison_text = kDatabasePoisoned, ForeignKeys keys = ForeignKeys::Enforced)
        -> std::invoke_result_t<F, Connection&> {
        const Announced announced(*this);
        return locked(
            [&f, keys](Connection& c) -> std::invoke_result_t<F, Connection&> {
                const KeysOffMeanwhile keys_off(c, keys == ForeignKeys::Off);
                Transaction tx(c, "BEGIN IMMEDIATE");
                if constexpr (std::is_void_v<std::invoke_result_t<F, Connection&>>) {
                    std::forward<F>(f)(c);
                    tx.commit();
                } else {
                    auto result = std::forward<F>(f)(c);
                    tx.commit();
                    return result;
                }
            },
            poison_text);
    }

    // For another connection to the same file between two of its own transactions (the
    // background build): blocks until every write() announced when it was called has
    // finished, or `limit` passed. Writes announced meanwhile do not hold it up longer.
    void yield_to_writers(std::chrono::milliseconds limit);

    bool poisoned() const noexcept { return conn_.poisoned(); }

private:
    struct KeysOffMeanwhile {
        KeysOffMeanwhile(Connection& c, bool off);
        ~KeysOffMeanwhile();
        Connection* conn;
    };
    struct Announced {
        explicit Announced(Database& db) noexcept;
        ~Announced();
        Database& db;
    };

    Guarded<Connection> conn_;
    std::mutex writers_mutex_;
    std::condition_variable writers_done_;
    std::uint64_t writes_announced_ = 0;
    std::uint64_t writes_finished_ = 0;
};

}  // namespace mavelin::sqlite
