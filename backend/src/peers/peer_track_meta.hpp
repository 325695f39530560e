#pragma once
// Tags and covers of paired-device tracks: fetched from the device's library routes into
// two process-wide caches (5000 and 64 entries, the covers also at most 64 MiB of Base64;
// the insert past a bound empties the cache first), and the registration that records a
// track's identity and prefetches its tags on "peer-meta" threads, so the player never
// waits on the network for them.
// Lock order: the pending set before the tag cache; neither is held during a request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/track_metadata.hpp"
#include "core/error.hpp"
#include "peers/peer_calls.hpp"
#include "peers/peer_library.hpp"

namespace mavelin::stats {
class StatsDatabase;
}

namespace mavelin::peers {

inline constexpr std::size_t kPeerMetaCacheMax = 5000;
inline constexpr std::size_t kPeerCoverCacheMax = 64;
// A cover of a paired device's track may be a full-size scan of tens of megabytes, and
// every track of its album brings a copy: 64 of them would hold gigabytes.
inline constexpr std::size_t kPeerCoverCacheBytes = 64u << 20;

std::optional<audio::TrackMetadata> cached_peer_meta(std::string_view address);
// One GET of the library route "meta" or "cover" of the device at `target`, with its token;
// the body. Blocks up to the 15 s request; an answer beyond the route's size cap fails.
Result<std::string> peer_library_get(const PeerTarget& target, std::string_view route,
                                     const std::string& device_path);
// The same for a paired device by its id, made as every call to a paired device is: one that
// left the address it was last reached at is looked for again, instead of the first ask
// failing.
Result<std::string> peer_library_get_of(const settings::SettingsDatabase& settings, std::string_view device_id,
                                        std::string_view route, const std::string& device_path);
// Blocks up to the 15 s request; a failure is not cached.
Result<audio::TrackMetadata> fetch_peer_meta(std::string_view address);
Result<std::optional<audio::AlbumArt>> fetch_peer_cover(std::string_view address);
// Tests: the cache sizes, and emptying both.
std::size_t peer_meta_cache_size();
std::size_t peer_cover_cache_size();
std::size_t peer_cover_cache_bytes();
void insert_peer_meta(const std::string& address, audio::TrackMetadata meta);
// The cover cache's entry for an address (a remembered absence is an entry), and an insert.
std::optional<std::optional<audio::AlbumArt>> cached_peer_cover(std::string_view address);
void insert_peer_cover(const std::string& address, std::optional<audio::AlbumArt> art);
void clear_peer_caches();

// Never fails and never waits: the cached tags, or the placeholder while a fetch is queued.
audio::TrackMetadata peer_track_metadata(std::string_view address);
// The placeholder: the address as path, the file name without extension as title
// (absent when the address does not parse).
audio::TrackMetadata peer_placeholder(std::string_view address);
// Keeps the addresses neither cached nor pending and fetches them on one "peer-meta"
// thread; a thread that cannot start releases them again.
void queue_peer_track_registration(std::vector<std::string> addresses);
bool peer_meta_pending(std::string_view address);

// The command body: identities first (the first error ends it), then the prefetch.
Result<void> register_peer_tracks(stats::StatsDatabase& db, const std::vector<RemoteTrackRef>& tracks);

// Hands the audio area its "peer://" opener, tag and cover lookups.
void install_peer_track_client();

}  // namespace mavelin::peers
