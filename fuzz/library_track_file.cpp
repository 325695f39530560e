// The track-file reader on arbitrary file contents under each extension it knows, and its
// own readers of tag texts (dates, track numbers): a row or TrackReadError, never a crash.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "library/track_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::array<const char*, 10> kExtensions{"mp3", "flac", "ogg", "m4a", "wav",
                                                             "aiff", "opus", "ape", "wv", "oga"};
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)mavelin::library::year_of_date(text);
    (void)mavelin::library::parse_tag_number(text);
    if (size == 0) return 0;
    const char* ext = kExtensions[data[0] % kExtensions.size()];
    const std::string path = "/tmp/mavelin-fuzz-track-" + std::to_string(::getpid()) + "." + ext;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    try {
        (void)mavelin::library::read_track_file(path);
    } catch (const mavelin::library::TrackReadError&) {
    }
    ::unlink(path.c_str());
    return 0;
}
