#include "audio/peer_tracks.hpp"

#include <mutex>

namespace mavelin::audio {

namespace {
std::mutex g_mutex;
std::shared_ptr<PeerTrackOpener> g_opener;

std::shared_ptr<PeerTrackOpener> opener() {
    std::lock_guard lock(g_mutex);
    return g_opener;
}
}  // namespace

void set_peer_track_opener(std::shared_ptr<PeerTrackOpener> o) {
    std::lock_guard lock(g_mutex);
    g_opener = std::move(o);
}

Result<std::unique_ptr<PeerTrackStream>> open_peer_track(std::string_view path) {
    auto o = opener();
    if (!o) return fail("Geräte-Verbindungen sind nicht bereit");
    return o->open_track(path);
}

}  // namespace mavelin::audio
