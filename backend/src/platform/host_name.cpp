#include "platform/host_name.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace mavelin::platform {

namespace {

bool usable(std::string_view name) {
    return is_valid_utf8(name) && !trim_unicode(name).empty();
}

}  // namespace

std::optional<std::string> host_name() noexcept {
    try {
        // Shells keep HOSTNAME unexported, so on Linux the kernel's name is the usual answer.
        for (const char* var : {"COMPUTERNAME", "HOSTNAME"})
            if (const char* e = std::getenv(var); e && usable(e)) return std::string(e);
        char buf[HOST_NAME_MAX + 1] = {};
        if (::gethostname(buf, sizeof buf - 1) == 0 && usable(buf)) return std::string(buf);
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace mavelin::platform
