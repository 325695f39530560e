#include "server/stream_registry.hpp"

#include <array>
#include <cerrno>

#include "audio/audio_source.hpp"
#include "core/ascii.hpp"
#include "core/random_token.hpp"
#include "net/http_client.hpp"

namespace mavelin::server {

bool is_streamable_extension(std::string_view ext) noexcept {
    static constexpr std::array<std::string_view, 19> kExtensions{
        "mp3", "flac", "ogg", "oga", "opus", "wav", "aif", "aiff", "m4a", "aac",
        "mp4", "m4b", "wma", "ape", "wv",   "mpc", "mka", "webm", "mkv"};
    for (auto e : kExtensions)
        if (e == ext) return true;
    return false;
}

Result<StreamableFile> validate_streamable_path(std::string_view path) {
    const std::filesystem::path given{std::string(path)};
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::status(given, ec)) || ec)
        return fail("file not found: " + std::string(path));
    // What is registered is the file the name leads to now: a link named like a song could
    // lead anywhere (a key, /etc/passwd), and could be turned elsewhere once checked.
    const auto target = std::filesystem::canonical(given, ec);
    if (ec) return fail("file not found: " + std::string(path));
    constexpr std::string_view kNotMedia = "Nur Mediendateien können gestreamt werden.";
    if (!is_streamable_extension(file_extension_lower(given.string()))) return fail(std::string(kNotMedia));
    // The file is held open while it is decoded, and what is registered is that file: a
    // file put under the name later is a different one, and is never served for this one.
    std::optional<RegularFile> file;
    try {
        file.emplace(target.string());
    } catch (const FileOpenError& e) {
        if (e.system_errno() == ENOENT) return fail("file not found: " + std::string(path));
        return fail(std::string(kNotMedia));
    }
    // The address goes to the LAN in clear: only what decodes as audio leaves the machine,
    // whatever its name says.
    auto source = audio::open_audio_source(target.string());
    if (!source) {
        // Without FFmpeg's libraries no file decodes: that is what the user has to mend,
        // not the file.
        if (auto unavailable = audio::decoding_unavailable()) return fail(*unavailable);
        return fail(std::string(kNotMedia));
    }
    float sample = 0;
    if (source.value().read({&sample, 1}) == 0) return fail(std::string(kNotMedia));
    // What was decoded was found by its name: it must still be the file held.
    try {
        RegularFile still(target.string(), file->identity());
    } catch (const FileOpenError&) {
        return fail(std::string(kNotMedia));
    }
    return StreamableFile{target, file->identity(), given};
}

StreamRegistry::StreamRegistry()
    : successions_([this](const FileSuccession& change) {
          std::lock_guard lock(mutex_);
          for (auto& [token, file] : entries_) {
              if (file.identity != change.from || file.path != change.from_path) continue;
              file.identity = change.to;
              // The registered name goes along where it was the file's own.
              if (file.name == file.path) file.name = change.to_path;
              file.path = change.to_path;
          }
      }) {}

std::string StreamRegistry::insert(const StreamableFile& file) {
    std::string token = random_uuid();
    std::lock_guard lock(mutex_);
    entries_.emplace(token, file);
    return token;
}

std::optional<StreamableFile> StreamRegistry::get(std::string_view token) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

}  // namespace mavelin::server
