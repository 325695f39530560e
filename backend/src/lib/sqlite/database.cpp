#include "lib/sqlite/database.hpp"

namespace mavelin::sqlite {

Database::Announced::Announced(Database& d) noexcept : db(d) {
    std::lock_guard lock(db.writers_mutex_);
    ++db.writes_announced_;
}

Database::Announced::~Announced() {
    {
        std::lock_guard lock(db.writers_mutex_);
        ++db.writes_finished_;
    }
    db.writers_done_.notify_all();
}

Database::KeysOffMeanwhile::KeysOffMeanwhile(Connection& c, bool off) : conn(off ? &c : nullptr) {
    if (conn) conn->exec("PRAGMA foreign_keys = OFF");
}

Database::KeysOffMeanwhile::~KeysOffMeanwhile() {
    if (!conn) return;
    try {
        conn->exec("PRAGMA foreign_keys = ON");
    } catch (const Error&) {
        // Only a connection that no longer answers fails this; its next statement says so.
    }
}

void Database::yield_to_writers(std::chrono::milliseconds limit) {
    std::unique_lock lock(writers_mutex_);
    // Writes end in another order than they were announced (the lock goes to whichever
    // waiter the scheduler wakes), so the count of ended ones stands for the early ones.
    const std::uint64_t due = writes_announced_;
    writers_done_.wait_for(lock, limit, [&] { return writes_finished_ >= due; });
}

}  // namespace mavelin::sqlite
