/*
 * Stands in for a remote track source with a string held in memory. Each opened stream copies the
 * bytes and keeps its own position, but shares the counter with its client, so a test can read the
 * total over all streams even after they are gone. Metadata is the placeholder for the path, and a
 * cover is reported as absent without an error.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/peer_tracks.hpp"
#include "core/error.hpp"

namespace mavelin::test {

// A paired device's track served from memory in short reads, as its transfer hands them
// out. It counts the bytes asked of it, and past `breaks_at` a read throws as the client
// does when the device stops answering.
struct MemoryPeerClient final : audio::PeerTrackClient {
    std::string bytes;
    std::size_t breaks_at = std::numeric_limits<std::size_t>::max();
    std::shared_ptr<std::size_t> taken = std::make_shared<std::size_t>(0);

    Result<std::unique_ptr<audio::PeerTrackStream>> open_track(std::string_view) override {
        return std::unique_ptr<audio::PeerTrackStream>(std::make_unique<Stream>(bytes, breaks_at, taken));
    }
    audio::TrackMetadata track_metadata(std::string_view path) override {
        return audio::peer_placeholder_metadata(path);
    }
    Result<std::optional<audio::AlbumArt>> fetch_cover(std::string_view) override {
        return std::optional<audio::AlbumArt>{};
    }

private:
    class Stream final : public audio::PeerTrackStream {
    public:
        // bytes_ is declared first and so is ready when the limits are worked out from its size.
        // Given 10000 bytes and a break at 5000, reads give 4000, then 1000, then throw; without a
        // break they give 4000, 4000, 2000, then 0.
        Stream(std::string bytes, std::size_t breaks_at, std::shared_ptr<std::size_t> taken)
            : bytes_(std::move(bytes)), breaks_at_(std::min(breaks_at, bytes_.size())), taken_(std::move(taken)),
              breaks_(breaks_at < bytes_.size()) {}
        std::size_t read(std::span<std::uint8_t> out) override {
            // Tested first, since the subtraction below would wrap around for a position past the
            // limit, which seek() accepts.
            if (pos_ >= breaks_at_) {
                if (breaks_) throw Error("Gerät antwortet nicht");
                return 0;
            }
            const auto n = std::min<std::size_t>({out.size(), breaks_at_ - pos_, 4000});
            std::memcpy(out.data(), bytes_.data() + pos_, n);
            pos_ += n;
            *taken_ += n;
            return n;
        }
        void seek(std::uint64_t offset) override { pos_ = offset; }
        std::uint64_t position() const noexcept override { return pos_; }
        // The full size even when the stream breaks earlier, so a reader can tell that bytes are
        // missing.
        std::optional<std::uint64_t> announced_length() const noexcept override { return bytes_.size(); }

    private:
        std::string bytes_;
        std::size_t breaks_at_;
        std::shared_ptr<std::size_t> taken_;
        bool breaks_;
        std::uint64_t pos_ = 0;
    };
};

}  // namespace mavelin::test
