// File and path bytes are checked and shown as UTF-8: the lossy form is always valid,
// valid input passes unchanged, and trimming keeps a valid text valid. A text file (a
// playlist, a lyrics side file) in whatever encoding comes out as valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"
#include "core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto lossy = mavelin::utf8_lossy(in);
    if (!mavelin::is_valid_utf8(lossy)) std::abort();
    bool valid = mavelin::is_valid_utf8(in);
    if (valid != (lossy == in)) std::abort();
    if (valid) {
        auto t = mavelin::trim_unicode(in);
        if (!mavelin::is_valid_utf8(t) || t.size() > in.size()) std::abort();
    }
    if (!mavelin::is_valid_utf8(mavelin::text_file_to_utf8(in))) std::abort();
    return 0;
}
