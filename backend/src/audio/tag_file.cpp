/*
 * Opens a file through the tag layer and rewords each kind of failure that layer throws as the
 * player's own Error.
 */
#include "audio/tag_file.hpp"

#include "core/error.hpp"
#include "core/os_error.hpp"
#include "lib/taglib/taglib_file.hpp"

namespace mavelin::audio {

taglib::TagFile open_tag_file(const std::string& path) {
    try {
        return taglib::TagFile(path);
    } catch (const taglib::Error& e) {
        using K = taglib::Error::Kind;
        switch (e.kind()) {
            case K::cannot_open:
                throw Error("Failed to open file: " + (e.system_errno() != 0 ? os_error_text(e.system_errno())
                                                                             : std::string(e.what())));
            case K::empty: throw Error("Failed to read file: the file is empty");
            case K::unknown_format: throw Error("Failed to open file: unsupported or unrecognised format");
            case K::unreadable: throw Error("Failed to read file: the file's structure could not be parsed");
        }
        // Every case above throws, so this line serves a kind the switch has no case for and keeps
        // the function from ending without a result.
        throw Error(std::string("Failed to read file: ") + e.what());
    }
}

}  // namespace mavelin::audio
