#pragma once
// What the audio area needs of the paired-device client, which installs itself at
// start-up. Until one is installed, "peer://" tracks fail with the not-ready text and
// their metadata is the path with a title from its last segment.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "audio/track_metadata.hpp"
#include "core/error.hpp"

namespace mavelin::audio {

// A paired device's track as a seekable byte stream whose bytes arrive in the background;
// a read waits for the bytes it needs. Destroying it closes the transfer.
class PeerTrackStream {
public:
    virtual ~PeerTrackStream() = default;
    // Bytes read (possibly fewer than asked), 0 at or past the end; blocks until they have
    // arrived; throws mavelin::Error on a transfer failure or a time-out.
    virtual std::size_t read(std::span<std::uint8_t> out) = 0;
    // Moves to an absolute offset (past the end is allowed; reads there give 0).
    virtual void seek(std::uint64_t offset) = 0;
    virtual std::uint64_t position() const noexcept = 0;
    // What the other side says the length is (bounded by the client); no allocation is
    // sized from it.
    virtual std::optional<std::uint64_t> announced_length() const noexcept = 0;
};

// Called on the caller's thread (engine, workers, command tasks); errors are the
// client's own texts.
class PeerTrackClient {
public:
    virtual ~PeerTrackClient() = default;
    virtual Result<std::unique_ptr<PeerTrackStream>> open_track(std::string_view path) = 0;
    // Never fails: the cached record, or the path with a title from its last segment.
    virtual TrackMetadata track_metadata(std::string_view path) = 0;
    virtual Result<std::optional<AlbumArt>> fetch_cover(std::string_view path) = 0;
};

// Thread-safe; replaces any earlier client.
void set_peer_track_client(std::shared_ptr<PeerTrackClient> client);

Result<std::unique_ptr<PeerTrackStream>> open_peer_track(std::string_view path);
TrackMetadata peer_track_metadata(std::string_view path);
Result<std::optional<AlbumArt>> fetch_peer_cover(std::string_view path);

// The record a peer track has before anything is known: the path and, as title, the
// last segment (after the last "/" or "\") without its extension.
TrackMetadata peer_placeholder_metadata(std::string_view path);

}  // namespace mavelin::audio
