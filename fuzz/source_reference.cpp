// Paths come back from saved playlists and stores of earlier versions: whatever the text,
// a path freed of credentials has none left to free, and a reference reads back to the
// kind and id it was made of. A path argument a command keeps holds neither credentials
// nor a NUL byte. A crash message of any text can be freed of its credentials.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/credential_free_path.hpp"
#include "core/error.hpp"
#include "core/path_argument.hpp"
#include "sources/source_reference.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mavelin::sources;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto free = credential_free_path(text))
        if (credential_free_path(*free)) std::abort();
    if (auto ref = parse_source_reference(text)) {
        if (parse_source_reference(source_reference(ref->kind, ref->track_id)) != ref) std::abort();
    }
    (void)credential_free_json(text);
    (void)mavelin::credential_free_text(text);
    try {
        mavelin::StoredPathArgument kept;
        from_json(mavelin::json(std::string(text)), kept);
        if (credential_free_path(kept) || kept.find('\0') != std::string::npos) std::abort();
    } catch (const mavelin::Error&) {
    }
    return 0;
}
