/*
 * Passes each announced change of a file's path or identity to the callbacks registered at that
 * moment, in order of registration. Registering, unregistering and announcing share one mutex.
 */
#include "core/file_succession.hpp"

#include <map>
#include <mutex>

namespace mavelin {

namespace {

struct Followers {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::map<std::uint64_t, SuccessionFollower> all;
};

Followers& followers() {
    static Followers* f = new Followers;  // never destroyed: followers may go at exit
    return *f;
}

}  // namespace

FollowedSuccessions::FollowedSuccessions(SuccessionFollower follower) {
    Followers& f = followers();
    std::lock_guard lock(f.mutex);
    id_ = ++f.next;
    f.all.emplace(id_, std::move(follower));
}

FollowedSuccessions::~FollowedSuccessions() {
    Followers& f = followers();
    // Blocks while an announcement runs, so once the destructor returns the callback is not called
    // again.
    std::lock_guard lock(f.mutex);
    f.all.erase(id_);
}

void announce_file_succession(const FileSuccession& change) noexcept {
    Followers& f = followers();
    std::lock_guard lock(f.mutex);
    for (const auto& [id, follow] : f.all) {
        try {
            follow(change);
        } catch (...) {
        }
    }
}

}  // namespace mavelin
