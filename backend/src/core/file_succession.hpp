#pragma once
// The program's own changes that give a file a new self or a new name while it stays the
// same track: a tag save renames its rewritten copy over the track, a rename (or its undo)
// moves the track. What holds on to a file's name and identity so as to serve that file
// alone (a stream registered for the LAN) follows it, while a file that anyone else puts
// under the name stays a stranger. Any thread.
#include <cstdint>
#include <functional>
#include <string>

#include "core/regular_file.hpp"

namespace mavelin {

// One such change: the file's path before and after (links resolved) with its identity
// before and after.
struct FileSuccession {
    std::string from_path;
    FileIdentity from;
    std::string to_path;
    FileIdentity to;
};

// Runs on the changing thread, holding the followers' lock: it must not throw, block, or
// follow or unfollow successions itself.
using SuccessionFollower = std::function<void(const FileSuccession&)>;

// A follower, registered for as long as this lives; its destruction waits for a call under way.
class FollowedSuccessions {
public:
    explicit FollowedSuccessions(SuccessionFollower follower);
    ~FollowedSuccessions();
    FollowedSuccessions(const FollowedSuccessions&) = delete;
    FollowedSuccessions& operator=(const FollowedSuccessions&) = delete;

private:
    std::uint64_t id_;
};

// Tells every follower of the change. Never throws.
void announce_file_succession(const FileSuccession& change) noexcept;

}  // namespace mavelin
