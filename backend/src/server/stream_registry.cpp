#include "server/stream_registry.hpp"

#include <array>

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

Result<std::filesystem::path> validate_streamable_path(std::string_view path) {
    std::filesystem::path p{std::string(path)};
    std::error_code ec;
    auto status = std::filesystem::status(p, ec);
    if (ec || !std::filesystem::exists(status)) return fail("file not found: " + std::string(path));
    // Only a regular file can be served: a directory would pass the extension test and
    // then fail every request.
    if (!is_streamable_extension(file_extension_lower(p.string())) || !std::filesystem::is_regular_file(status))
        return fail("Nur Mediendateien können gestreamt werden.");
    return p;
}

std::string StreamRegistry::insert(const std::filesystem::path& path) {
    std::string token = random_uuid();
    std::lock_guard lock(mutex_);
    entries_.emplace(token, path);
    return token;
}

std::optional<std::filesystem::path> StreamRegistry::get(std::string_view token) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

}  // namespace mavelin::server
