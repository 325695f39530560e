/*
 * Forwards peer-track requests to one process-wide client behind a mutex, with a not-ready error
 * or placeholder record while none is set.
 */
#include "audio/peer_tracks.hpp"

#include <mutex>

namespace mavelin::audio {

namespace {
constexpr const char* kNotReady = "Geräte-Verbindungen sind nicht bereit";

std::mutex g_mutex;
std::shared_ptr<PeerTrackClient> g_client;

// Hands out a copy of the pointer, so the lock is not held during a slow client call and a client
// replaced meanwhile lives until that call returns.
std::shared_ptr<PeerTrackClient> client() {
    std::lock_guard lock(g_mutex);
    return g_client;
}
}  // namespace

// Passing null brings back the not-ready answers.
void set_peer_track_client(std::shared_ptr<PeerTrackClient> c) {
    std::lock_guard lock(g_mutex);
    g_client = std::move(c);
}

Result<std::unique_ptr<PeerTrackStream>> open_peer_track(std::string_view path) {
    auto c = client();
    if (!c) return fail(kNotReady);
    return c->open_track(path);
}

TrackMetadata peer_track_metadata(std::string_view path) {
    auto c = client();
    if (!c) return peer_placeholder_metadata(path);
    return c->track_metadata(path);
}

Result<std::optional<AlbumArt>> fetch_peer_cover(std::string_view path) {
    auto c = client();
    if (!c) return fail(kNotReady);
    return c->fetch_cover(path);
}

TrackMetadata peer_placeholder_metadata(std::string_view path) {
    TrackMetadata m;
    m.path = std::string(path);
    auto cut = path.find_last_of("/\\");
    std::string_view seg = cut == std::string_view::npos ? path : path.substr(cut + 1);
    auto dot = seg.rfind('.');
    if (dot != std::string_view::npos && dot > 0) seg = seg.substr(0, dot);
    if (!seg.empty()) m.title = std::string(seg);
    return m;
}

}  // namespace mavelin::audio
