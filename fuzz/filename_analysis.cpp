// File names come from whatever is on the user's disks: the guest names read from one
// are non-empty, valid UTF-8, trimmed, free of the separators and taken from the name.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "integrations/filename_analysis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    for (const auto& name : mavelin::integrations::analyze_filename(path).featured) {
        if (name.empty() || !mavelin::is_valid_utf8(name)) std::abort();
        if (mavelin::trim_unicode(name) != name) std::abort();
        if (name.find_first_of(",&;") != std::string_view::npos) std::abort();
        if (path.find(name) == std::string_view::npos) std::abort();
    }
    return 0;
}
