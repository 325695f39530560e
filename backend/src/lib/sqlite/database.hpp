#pragma once
// One long-lived connection behind one mutex. A section that ends by an exception other
// than mavelin::Error (an expected failure such as an SQLite error) is a crash of that
// work: the lock is poisoned and every later call fails with the poison text, while the
// rest of the program keeps running.
#include <memory>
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

    bool poisoned() const noexcept { return conn_.poisoned(); }

private:
    Guarded<Connection> conn_;
};

}  // namespace mavelin::sqlite
