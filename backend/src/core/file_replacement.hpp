#pragma once
// The program's own replacement of a file by a new one that stands for it: a tag save
// renames its rewritten copy over the track. What holds on to a file's identity so as to
// serve that file alone (a stream registered for the LAN) follows it to its new self,
// while a file that anyone else puts under the name stays a stranger. Any thread.
#include <cstdint>
#include <functional>
#include <string>

#include "core/regular_file.hpp"

namespace mavelin {

// Told the file's path (as the replacement named it: links resolved), its identity before
// and after. Runs on the replacing thread, holding the followers' lock: it must not throw,
// block, or follow or unfollow replacements itself.
using ReplacementFollower = std::function<void(const std::string& path, const FileIdentity& from,
                                               const FileIdentity& to)>;

// A follower, registered for as long as this lives; its destruction waits for a call under way.
class FollowedReplacements {
public:
    explicit FollowedReplacements(ReplacementFollower follower);
    ~FollowedReplacements();
    FollowedReplacements(const FollowedReplacements&) = delete;
    FollowedReplacements& operator=(const FollowedReplacements&) = delete;

private:
    std::uint64_t id_;
};

// Tells every follower of the replacement. Never throws.
void announce_file_replacement(const std::string& path, const FileIdentity& from, const FileIdentity& to) noexcept;

}  // namespace mavelin
