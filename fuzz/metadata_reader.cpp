// The tag reader on arbitrary file contents: get_metadata and find_cover_art must answer
// with a record or an error text, never crash or run away with memory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "audio/cover_art.hpp"
#include "audio/metadata.hpp"
#include "audio/quillet_bridge.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // This target exercises our TagLib side; the FFmpeg fallback has fuzzers of its own.
    mavelin::audio::set_quillet_library_path("/nonexistent/libquillet.so");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/mavelin-fuzz-metadata-" + std::to_string(::getpid()) + ".bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    (void)mavelin::audio::get_metadata(path);
    (void)mavelin::audio::find_cover_art(path);
    (void)mavelin::audio::read_replaygain_tags(path);
    ::unlink(path.c_str());
    return 0;
}
