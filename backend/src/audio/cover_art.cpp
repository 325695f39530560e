#include "audio/cover_art.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "audio/peer_tracks.hpp"
#include "audio/tag_file.hpp"
#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/regular_file.hpp"
#include "platform/path_policy.hpp"

namespace mavelin::audio {

namespace {

constexpr std::array<std::string_view, 16> kCoverFiles = {
    "cover.jpg", "cover.png", "folder.jpg", "folder.png", "front.jpg", "front.png", "album.jpg", "album.png",
    "Cover.jpg", "Cover.png", "Folder.jpg", "Folder.png", "Front.jpg", "Front.png", "Album.jpg", "Album.png",
};

// Far above any cover picture; the file is read whole and sent as Base64.
constexpr std::uint64_t kMaxCoverFileBytes = 32ull << 20;

// A file of no bytes under a cover's name (a download that failed) holds no picture and
// counts as absent, so that a real one beside it is found.
bool empty_file(const std::filesystem::path& p) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(p, ec);
    return !ec && size == 0;
}

std::optional<AlbumArt> folder_cover(const std::filesystem::path& track) {
    std::filesystem::path dir = track.parent_path();
    if (dir.empty()) return std::nullopt;
    std::optional<std::filesystem::path> found;
    for (const std::string_view name : kCoverFiles) {
        std::filesystem::path p = dir / name;
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec)) || ec || empty_file(p)) continue;
        found = std::move(p);
        break;
    }
    // A listed name spelt in another letter case (COVER.JPG, Folder.JPG) only where no
    // listed spelling exists.
    if (!found) found = platform::entry_in_other_case(dir, kCoverFiles, [](const auto& p) { return !empty_file(p); });
    if (!found) return std::nullopt;
    // The first name that exists decides; a read failure (no regular file, a larger one
    // than any cover) gives no art.
    std::string bytes;
    try {
        bytes = read_regular_file(found->string(), kMaxCoverFileBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::string ext = found->extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    return AlbumArt{base64_encode(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())), is_png_extension(ext) ? "image/png" : "image/jpeg"};
}

}  // namespace

bool is_png_extension(std::string_view ext) noexcept {
    return equal_ignoring_ascii_case(ext, "png");
}

Result<std::optional<AlbumArt>> find_cover_art(std::string_view path) {
    if (path.substr(0, 7) == "peer://") return fetch_peer_cover(path);
    std::vector<taglib::Picture> pictures;
    try {
        taglib::TagFile f = open_tag_file(std::string(path));
        for (const taglib::Tag& tag : f.tags_for_pictures()) {
            pictures = tag.pictures();
            std::erase_if(pictures, [](const taglib::Picture& p) { return p.data.empty(); });
            if (!pictures.empty()) break;
        }
    } catch (const std::exception& e) {
        // A file the tag reader has no reader for that is played all the same (AC-3, DSD,
        // Matroska) still shows its album folder's cover; without one, or for what is no
        // file at all, the reader's text stands.
        const std::filesystem::path file{std::string(path)};
        std::error_code ec;
        if (std::filesystem::is_regular_file(file, ec))
            if (auto art = folder_cover(file)) return std::optional<AlbumArt>(std::move(art));
        return fail(e.what());
    }
    if (!pictures.empty()) {
        const taglib::Picture* pick = &pictures.front();
        for (const auto& p : pictures) {
            if (p.type == 3) {
                pick = &p;
                break;
            }
        }
        std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(pick->data.data()), pick->data.size());
        return std::optional<AlbumArt>(
            AlbumArt{base64_encode(bytes), pick->mime_type.empty() ? "image/jpeg" : pick->mime_type});
    }
    return folder_cover(std::filesystem::path(std::string(path)));
}

}  // namespace mavelin::audio
