/*
 * Turns FFmpeg's negative return codes into exceptions whose text is the caller's context, if any,
 * followed by the library's message.
 */
#include "lib/ffmpeg/error.hpp"

#include "lib/ffmpeg/media_libraries.hpp"

namespace mavelin::ffmpeg {

std::string error_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    // A negative result means FFmpeg has no description for the code, so the number is shown.
    if (media::ffmpeg().av_strerror(code, buf, sizeof buf) < 0) return "error " + std::to_string(code);
    return buf;
}

namespace {
std::string compose(int code, std::string_view context) {
    if (context.empty()) return error_text(code);
    return std::string(context) + ": " + error_text(code);
}
}  // namespace

Error::Error(int code, std::string_view context) : mavelin::Error(compose(code, context)), code_(code) {}

int check(int rc, std::string_view context) {
    if (rc < 0) throw Error(rc, context);
    return rc;
}

}  // namespace mavelin::ffmpeg
