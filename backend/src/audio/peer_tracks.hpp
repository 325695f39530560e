#pragma once
// What the audio area needs of the paired-device client, installed by it at start-up.
// Until a client is installed, "peer://" tracks fail with the not-ready text.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace mavelin::audio {

// A paired device's track as a byte stream, read front to back only; destroying it
// closes the transfer.
class PeerTrackStream {
public:
    virtual ~PeerTrackStream() = default;
    // Bytes read, 0 at the end; throws mavelin::Error on a transfer failure.
    virtual std::size_t read(std::span<std::uint8_t> out) = 0;
    // What the other side says the length is; never a basis for an allocation.
    virtual std::optional<std::uint64_t> announced_length() const noexcept = 0;
};

class PeerTrackOpener {
public:
    virtual ~PeerTrackOpener() = default;
    // Called on the decoding thread; errors are the client's own texts.
    virtual Result<std::unique_ptr<PeerTrackStream>> open_track(std::string_view path) = 0;
};

// The paired-device client installs itself here; thread-safe.
void set_peer_track_opener(std::shared_ptr<PeerTrackOpener> opener);

// Opens a "peer://" track through the installed client, or fails with
// "Geräte-Verbindungen sind nicht bereit" when there is none.
Result<std::unique_ptr<PeerTrackStream>> open_peer_track(std::string_view path);

}  // namespace mavelin::audio
