/*
 * Keeps a process-wide table of callbacks and calls them in turn when a file is replaced.
 * Constructing a FollowedReplacements enters its callback, destruction removes it by id, and both
 * take the mutex an announcement holds throughout.
 */
#include "core/file_replacement.hpp"

#include <map>
#include <mutex>

namespace mavelin {

namespace {

struct Followers {
    std::mutex mutex;
    std::uint64_t next = 0;
    std::map<std::uint64_t, ReplacementFollower> all;
};

Followers& followers() {
    static Followers* f = new Followers;  // never destroyed: followers may go at exit
    return *f;
}

}  // namespace

FollowedReplacements::FollowedReplacements(ReplacementFollower follower) {
    Followers& f = followers();
    std::lock_guard lock(f.mutex);
    id_ = ++f.next;
    f.all.emplace(id_, std::move(follower));
}

FollowedReplacements::~FollowedReplacements() {
    Followers& f = followers();
    std::lock_guard lock(f.mutex);
    f.all.erase(id_);
}

void announce_file_replacement(const std::string& path, const FileIdentity& from, const FileIdentity& to) noexcept {
    Followers& f = followers();
    std::lock_guard lock(f.mutex);
    for (const auto& [id, follow] : f.all) {
        // Caught per follower, so the later ones are still told and nothing escapes this noexcept
        // function.
        try {
            follow(path, from, to);
        } catch (...) {
        }
    }
}

}  // namespace mavelin
