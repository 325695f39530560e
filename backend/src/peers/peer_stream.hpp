#pragma once
// Playing a paired device's track: its "peer://" address, and the stream the player reads
// while one "peer-stream" thread copies the file in 256 KiB chunks (batches of up to 8,
// the chunk a reader waits for first) into a part file of the stream folder. The chunk
// map lives in memory only; the part file is deleted once the stream and its thread have
// both let go.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/peer_tracks.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"
#include "peers/peer_calls.hpp"

namespace mavelin::net {
class HttpClient;
}

namespace mavelin::peers {

inline constexpr std::uint64_t kChunkSize = 262144;
inline constexpr std::uint64_t kBatchChunks = 8;
// No track is this large; a total above it is a broken or hostile answer, refused before
// the part file and the chunk map are sized from it.
inline constexpr std::uint64_t kMaxPeerFileSize = 8ull << 30;
inline constexpr std::string_view kBadPeerPathText = "ungültiger Geräte-Pfad";
inline constexpr std::string_view kPeersNotReadyText = "Geräte-Verbindungen sind nicht bereit";
inline constexpr std::string_view kIncompleteText = "unvollständige Antwort";
inline constexpr std::string_view kNoRangesText = "Gegenstelle unterstützt keine Teilabrufe";
inline constexpr std::string_view kEmptyFileText = "leere Datei";
// A range answered with another length than the stream began with: the file was
// rewritten on the device, and its bytes no longer fit those already here.
inline constexpr std::string_view kChangedOnDeviceText = "Datei hat sich auf dem Gerät geändert";

// (device id, decoded path), or nothing for a text that is no valid address.
std::optional<std::pair<std::string, std::string>> parse_peer_uri(std::string_view address);
// base + "/api/v2/library/" + route + "?path=" + the encoded path.
std::string peer_library_url(const PeerTarget& target, std::string_view route, std::string_view path);

using ::mavelin::net::content_range_total;

struct RangeAnswer {
    std::string body;
    std::uint64_t total = 0;
    // The file's version as the device names it (its ETag), when it names one.
    std::optional<std::string> version;
};
// Told, while a range answer arrives, its head (total and version, no body) and every byte
// of it received so far (from the range's start); only for an answer that is the range
// asked for. Returning false breaks the transfer off. Runs on the fetching thread.
using RangeProgress = std::function<bool(const RangeAnswer& head, std::string_view received)>;
// One ranged GET ("bytes=start-end", end inclusive) with the bearer token. Blocks.
Result<RangeAnswer> fetch_peer_range(const net::HttpClient& client, std::string_view token, const std::string& url,
                                     std::uint64_t start, std::uint64_t end, const RangeProgress& progress = {});
using RangeFetcher =
    std::function<Result<RangeAnswer>(std::uint64_t start, std::uint64_t end, const RangeProgress& progress)>;

// What a stream and its download thread share; the part file goes with the last holder.
struct PeerStreamState {
    PeerStreamState(std::filesystem::path p, std::uint64_t t);
    ~PeerStreamState();
    std::uint64_t chunk_count() const noexcept { return (total + kChunkSize - 1) / kChunkSize; }

    const std::filesystem::path path;
    const std::uint64_t total;
    // The version the first chunk came with; set before the download starts, read only after.
    std::optional<std::string> version;
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::uint64_t> wanted;
    std::vector<bool> present;
    std::optional<std::string> error;
    bool closed = false;
};

// The download thread's body: closes `write_fd` at the end. `pause` sleeps between
// attempts (tests shorten it).
void run_peer_download(std::shared_ptr<PeerStreamState> state, int write_fd, RangeFetcher fetch,
                       std::function<void(std::chrono::milliseconds)> pause = {});

class PeerStream final : public audio::PeerTrackStream {
public:
    enum class From { Start, End, Current };
    // Owns `read_fd`.
    PeerStream(std::shared_ptr<PeerStreamState> state, int read_fd, std::chrono::milliseconds wait_limit);
    ~PeerStream() override;
    PeerStream(const PeerStream&) = delete;
    PeerStream& operator=(const PeerStream&) = delete;

    // Waits at most the wait limit (30 s) for the chunk, never reads across its end.
    // Throws mavelin::Error: the transfer's stored error, or "Gerät antwortet nicht".
    std::size_t read(std::span<std::uint8_t> out) override;
    // Throws mavelin::Error("seek before start") and keeps the position.
    std::uint64_t seek(From from, std::int64_t offset);
    void seek(std::uint64_t offset) override { position_ = offset; }
    std::uint64_t position() const noexcept override { return position_; }
    std::optional<std::uint64_t> announced_length() const noexcept override { return state_->total; }

private:
    std::shared_ptr<PeerStreamState> state_;
    int fd_;
    std::uint64_t position_ = 0;
    std::chrono::milliseconds wait_limit_;
};

// The paired device of a "peer://" address, the path on it and the settings that name the
// device: fails with kBadPeerPathText or kPeersNotReadyText. Calls to it go through
// call_paired_device.
struct PeerAddress {
    std::string device_id;
    std::string device_path;
    std::shared_ptr<settings::SettingsDatabase> settings;
};
Result<PeerAddress> resolve_peer_address(std::string_view address);
// Opens a "peer://" address: the first chunk arrives before it returns. Blocks.
Result<std::unique_ptr<PeerStream>> open_peer_track(std::string_view address);
// The same for a paired device by its id, as the settings name it.
Result<std::unique_ptr<PeerStream>> open_peer_track_of(const settings::SettingsDatabase& settings,
                                                      std::string_view device_id, std::string_view device_path);
// The same over a known target (tests, and the step after the device lookup).
Result<std::unique_ptr<PeerStream>> open_peer_track_at(const PeerTarget& target, std::string_view device_path);

// Set-up: empties "<base>/peer-stream" of files and registers it (once per process).
void clean_peer_stream_cache(const std::filesystem::path& base) noexcept;
// The registered folder, else "peer-stream" in the private temporary folder for large
// files (platform::private_temp_folder), made private (0700) when missing.
Result<std::filesystem::path> peer_stream_folder();

}  // namespace mavelin::peers
