/*
 * Reads and raises the descriptor limit, both results passing through one conversion to size_t.
 */
#include "platform/open_file_limit.hpp"

#include <sys/resource.h>

#include <limits>

namespace mavelin::platform {

namespace {
std::size_t as_size(rlim_t value) noexcept {
    // An rlim_t can be wider than size_t, so larger values are capped instead of cut off.
    if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max())
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}
}  // namespace

std::size_t raise_open_file_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return open_file_limit();
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Taken over only once the kernel accepts it: with 1024 under 4096, a refusal still
        // returns 1024.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return as_size(limit.rlim_cur);
}

std::size_t open_file_limit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return as_size(limit.rlim_cur);
}

}  // namespace mavelin::platform
