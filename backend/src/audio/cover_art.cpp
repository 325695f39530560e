#include "audio/cover_art.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "audio/peer_tracks.hpp"
#include "audio/tag_file.hpp"
#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/regular_file.hpp"

namespace mavelin::audio {

namespace {

constexpr std::array<const char*, 16> kCoverFiles = {
    "cover.jpg", "cover.png", "folder.jpg", "folder.png", "front.jpg", "front.png", "album.jpg", "album.png",
    "Cover.jpg", "Cover.png", "Folder.jpg", "Folder.png", "Front.jpg", "Front.png", "Album.jpg", "Album.png",
};

// Far above any cover picture; the file is read whole and sent as Base64.
constexpr std::uint64_t kMaxCoverFileBytes = 32ull << 20;

std::optional<AlbumArt> folder_cover(const std::filesystem::path& track) {
    std::filesystem::path dir = track.parent_path();
    if (dir.empty()) return std::nullopt;
    for (const char* name : kCoverFiles) {
        std::filesystem::path p = dir / name;
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec)) || ec) continue;
        // The first name that exists decides; a read failure (no regular file, a larger
        // one than any cover) gives no art.
        std::string bytes;
        try {
            bytes = read_regular_file(p.string(), kMaxCoverFileBytes);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        std::string ext = p.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        return AlbumArt{base64_encode(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())), is_png_extension(ext) ? "image/png" : "image/jpeg"};
    }
    return std::nullopt;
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
            if (!pictures.empty()) break;
        }
    } catch (const std::exception& e) {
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
