#include "audio/cover_art.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <openssl/evp.h>

#include "audio/byte_reader.hpp"
#include "audio/peer_tracks.hpp"
#include "audio/tag_file.hpp"

namespace mavelin::audio {

namespace {

constexpr std::array<const char*, 16> kCoverFiles = {
    "cover.jpg", "cover.png", "folder.jpg", "folder.png", "front.jpg", "front.png", "album.jpg", "album.png",
    "Cover.jpg", "Cover.png", "Folder.jpg", "Folder.png", "Front.jpg", "Front.png", "Album.jpg", "Album.png",
};

std::optional<AlbumArt> folder_cover(const std::filesystem::path& track) {
    std::filesystem::path dir = track.parent_path();
    if (dir.empty()) return std::nullopt;
    for (const char* name : kCoverFiles) {
        std::filesystem::path p = dir / name;
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec)) || ec) continue;
        // The first name that exists decides; a read failure gives no art.
        std::vector<unsigned char> bytes;
        try {
            FileReader in(p.string());
            bytes.resize(static_cast<std::size_t>(*in.size()));
            bytes.resize(in.read_at(0, bytes));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        std::string ext = p.extension().string();
        if (!ext.empty()) ext.erase(0, 1);
        return AlbumArt{base64_encode(bytes), is_png_extension(ext) ? "image/png" : "image/jpeg"};
    }
    return std::nullopt;
}

}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes) {
    std::string out;
    out.resize(4 * ((bytes.size() + 2) / 3) + 1);
    // EVP_EncodeBlock takes an int length; encode in slices a multiple of 3 long.
    constexpr std::size_t kSlice = 3u << 20;
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
        std::size_t n = std::min(kSlice, bytes.size() - at);
        written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()) + written,
                                                            bytes.data() + at, static_cast<int>(n)));
    }
    out.resize(written);
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t at = 0; at < text.size(); at += 4) {
        const bool last = at + 4 == text.size();
        int pad = 0;
        if (last && text[at + 3] == '=') pad = text[at + 2] == '=' ? 2 : 1;
        std::uint32_t group = 0;
        for (int i = 0; i < 4; ++i) {
            int v = i >= 4 - pad ? 0 : value(text[at + i]);
            if (v < 0) return std::nullopt;
            group = (group << 6) | static_cast<std::uint32_t>(v);
        }
        out.push_back(static_cast<char>(group >> 16));
        if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
    }
    return out;
}

bool is_png_extension(std::string_view ext) noexcept {
    if (ext.size() != 3) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(ext[0]) == 'p' && lower(ext[1]) == 'n' && lower(ext[2]) == 'g';
}

Result<std::optional<AlbumArt>> find_cover_art(std::string_view path) {
    if (path.substr(0, 7) == "peer://") return fetch_peer_cover(path);
    std::vector<TagPicture> pictures;
    try {
        TagFile f{std::string(path)};
        for (TagLib::Tag* tag : f.tags_for_pictures()) {
            pictures = f.pictures(tag);
            if (!pictures.empty()) break;
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (!pictures.empty()) {
        const TagPicture* pick = &pictures.front();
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
