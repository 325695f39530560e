#pragma once
// Short-lived LAN URLs for local files. A registration maps a random token to one
// validated path; "/stream" and "/transcode" serve registered tokens only, so no request
// of the LAN ever names a file. Entries live as long as the server instance that holds
// the registry. Thread-safe: one mutex, held for one insert or one lookup.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/file_succession.hpp"
#include "core/regular_file.hpp"

namespace mavelin::server {

// The 19 extensions a file needs to be streamed (ASCII lower case, without the dot).
bool is_streamable_extension(std::string_view lower_ext) noexcept;

// A file checked for streaming: where it was, and which file it was then.
struct StreamableFile {
    std::filesystem::path path;
    FileIdentity identity;
    // The path as registered: its extension names the type, which the file a link leads
    // to need not carry.
    std::filesystem::path name;
};

// The file the path leads to (symbolic links resolved) when the path has a streamable
// extension and leads to a regular file whose content the decoders take as audio (its
// first sample is decoded). Fails with "file not found: <path as given>" when it does not
// exist and with "Nur Mediendateien können gestreamt werden." for another extension, for
// anything that is not a regular file (a directory named like a media file included) and
// for a file that holds no audio. Opens and decodes on the calling thread.
Result<StreamableFile> validate_streamable_path(std::string_view path);

// A registered file that the program itself rewrites or renames (a tag save or a rename
// while a renderer plays the track) stays registered as the file it became.
class StreamRegistry {
public:
    StreamRegistry();
    // A new random UUID (version 4, lower case, 36 characters) for the file.
    std::string insert(const StreamableFile& file);
    std::optional<StreamableFile> get(std::string_view token) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, StreamableFile, std::less<>> entries_;
    // Last: it goes first, before the entries it changes.
    FollowedSuccessions successions_;
};

}  // namespace mavelin::server
