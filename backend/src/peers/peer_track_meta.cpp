/*
 * Fetches tags and cover art of tracks that live on paired devices and keeps the answers in two
 * bounded in-memory caches. A lookup tries the cache first; on a miss the address is resolved to a
 * device and a path there, the request goes out through the pairing, and the JSON answer is parsed
 * and stored under the full address. Tags can also be had without waiting: the caller gets a
 * placeholder made from the file name while a detached thread fetches the rest. A shared set of
 * pending addresses keeps two threads from fetching the same tags. At the end these functions are
 * handed to the audio code as its client for peer tracks.
 */
#include "peers/peer_track_meta.hpp"

#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/json.hpp"
#include "core/panic_hook.hpp"
#include "net/http_client.hpp"
#include "peers/peer_calls.hpp"
#include "peers/peer_client.hpp"
#include "peers/peer_stream.hpp"
#include "peers/peer_sync.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::peers {

namespace {

constexpr auto kMetaTimeout = std::chrono::seconds(15);
// The answers are kept whole in memory (a cover up to 64 times over), so a device that
// sends without end is cut off: tags are a few KiB, and a cover as the device reads it
// (a cover file of at most 32 MiB, or a picture in the tags) fits in Base64 below this.
constexpr std::size_t kMaxMetaAnswer = 1u << 20;
// Base64 grows data by a third, so a 32 MiB cover file becomes about 43 MiB of text and leaves
// some 21 MiB to spare.
constexpr std::size_t kMaxCoverAnswer = 64u << 20;

// What an entry holds in memory beyond its fixed part: a cover's Base64 text is up to
// tens of megabytes (a scan embedded at full size), tags are a few hundred bytes.
std::size_t held_bytes(const audio::TrackMetadata&) noexcept { return 0; }
// A remembered "no cover" counts as zero bytes, so such entries are limited by the number of
// entries alone.
std::size_t held_bytes(const std::optional<audio::AlbumArt>& art) noexcept {
    return art ? art->data.size() + art->mime_type.size() : 0;
}

// Guarded maps that empty themselves when an insert finds them at their bound of entries
// or would take what they hold past their bound of bytes. The entry inserted stays even
// when it alone is over the byte bound: it is the one asked for now.
template <class V>
class BoundedCache {
public:
    BoundedCache(std::size_t max, std::size_t max_bytes) : max_(max), max_bytes_(max_bytes) {}
    // Returns a copy made under the lock, so the caller's value outlives a later clear.
    std::optional<V> find(std::string_view key) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(std::string(key));
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    // Tells whether a key is present without copying its value.
    bool contains(std::string_view key) {
        std::lock_guard lock(mutex_);
        return map_.count(std::string(key)) != 0;
    }
    void insert(const std::string& key, V value) {
        std::lock_guard lock(mutex_);
        // The old entry goes first, with its bytes: replacing a key in a full map then neither
        // empties the map nor counts that key twice.
        if (auto it = map_.find(key); it != map_.end()) {
            bytes_ -= held_bytes(it->second);
            map_.erase(it);
        }
        // Measured before the value is moved into the map, after which its size could no longer be
        // relied on.
        const std::size_t adding = held_bytes(value);
        // With a bound of 3 entries, a fourth new key drops all three and leaves the map holding
        // just itself.
        if (map_.size() >= max_ || bytes_ + adding > max_bytes_) {
            map_.clear();
            bytes_ = 0;
        }
        map_.emplace(key, std::move(value));
        bytes_ += adding;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return map_.size();
    }
    std::size_t bytes() {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        map_.clear();
        bytes_ = 0;
    }

private:
    std::size_t max_;
    std::size_t max_bytes_;
    // The sum of held_bytes over the entries of map_; both change together under mutex_.
    std::size_t bytes_ = 0;
    std::mutex mutex_;
    std::unordered_map<std::string, V> map_;
};

// Tags count as zero bytes, so the byte bound is set out of reach and only the number of entries
// limits this cache.
BoundedCache<audio::TrackMetadata>& meta_cache() {
    static BoundedCache<audio::TrackMetadata> c(kPeerMetaCacheMax, SIZE_MAX);
    return c;
}
BoundedCache<std::optional<audio::AlbumArt>>& cover_cache() {
    static BoundedCache<std::optional<audio::AlbumArt>> c(kPeerCoverCacheMax, kPeerCoverCacheBytes);
    return c;
}

std::mutex g_pending_mutex;
// The transparent comparison lets a string_view be looked up without building a string.
std::set<std::string, std::less<>> g_pending;

// Takes the whole batch out, fetched or not, so that addresses the thread did not get to can be
// queued again.
void release_pending(const std::vector<std::string>& batch) {
    std::lock_guard lock(g_pending_mutex);
    for (const auto& a : batch) g_pending.erase(a);
}

}  // namespace

Result<std::string> peer_library_get(const PeerTarget& target, std::string_view route, const std::string& device_path) {
    const auto url = peer_library_url(target, route, device_path);
    try {
        auto client = build_peer_http_client(target.fingerprint, kMetaTimeout,
                                             route == "cover" ? kMaxCoverAnswer : kMaxMetaAnswer);
        net::Request r;
        r.url = url;
        r.headers.push_back({"authorization", "Bearer " + target.token});
        net::Response res;
        // Kept apart from the outer handler so that a request that failed in sending gets its own
        // error text, made from the URL, while failures such as building the client report their
        // own message.
        try {
            res = client.client.send(r);
        } catch (const net::HttpError&) {
            return fail(unsent_request_error(url));
        }
        if (!res.success()) return fail(peer_error_from_response(res));
        return std::move(res.body);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::optional<audio::TrackMetadata> cached_peer_meta(std::string_view address) { return meta_cache().find(address); }
std::size_t peer_meta_cache_size() { return meta_cache().size(); }
std::size_t peer_cover_cache_size() { return cover_cache().size(); }
std::size_t peer_cover_cache_bytes() { return cover_cache().bytes(); }
// The outer optional is empty when nothing is cached for the address; the inner one is empty when
// the device answered that the track has no cover.
std::optional<std::optional<audio::AlbumArt>> cached_peer_cover(std::string_view address) {
    return cover_cache().find(address);
}
void insert_peer_cover(const std::string& address, std::optional<audio::AlbumArt> art) {
    cover_cache().insert(address, std::move(art));
}
void insert_peer_meta(const std::string& address, audio::TrackMetadata meta) {
    meta_cache().insert(address, std::move(meta));
}
// Pending addresses are left alone, so a fetch already under way may still store its answer after
// this.
void clear_peer_caches() {
    meta_cache().clear();
    cover_cache().clear();
}

Result<std::string> peer_library_get_of(const settings::SettingsDatabase& settings, std::string_view device_id,
                                        std::string_view route, const std::string& device_path) {
    return call_paired_device(settings, device_id,
                              [&](const PeerTarget& target) { return peer_library_get(target, route, device_path); });
}

// Blocks on the network when the tags are not cached. Failures are not cached, so the next call
// asks again.
Result<audio::TrackMetadata> fetch_peer_meta(std::string_view address) {
    if (auto hit = meta_cache().find(address)) return std::move(*hit);
    auto c = resolve_peer_address(address);
    if (!c) return fail(c.error());
    const auto& [device_id, device_path, settings] = c.value();
    auto body = peer_library_get_of(*settings, device_id, "meta", device_path);
    audio::TrackMetadata meta;
    if (body) {
        try {
            from_json(parse_strict(body.value()), meta);
        } catch (const std::exception& e) {
            // An unreadable answer is turned into a failed one, so that it too makes the device's
            // host be forgotten below.
            body = fail(std::string(e.what()));
        }
    }
    if (!body) {
        forget_peer_host(device_id);
        return fail(body.error());
    }
    // Whatever path the answer carries is replaced by the address used here, which is also the
    // cache key.
    meta.path = std::string(address);
    meta_cache().insert(meta.path, meta);
    return meta;
}

Result<std::optional<audio::AlbumArt>> fetch_peer_cover(std::string_view address) {
    if (auto hit = cover_cache().find(address)) return std::move(*hit);
    auto c = resolve_peer_address(address);
    if (!c) return fail(c.error());
    const auto& [device_id, device_path, settings] = c.value();
    auto body = peer_library_get_of(*settings, device_id, "cover", device_path);
    if (!body) return fail(body.error());
    std::optional<audio::AlbumArt> art;
    try {
        auto v = parse_strict(body.value());
        // JSON null means the track has no cover. That is cached as well, so the device is not
        // asked again while the entry lasts.
        if (!v.is_null()) {
            audio::AlbumArt a;
            from_json(v, a);
            art = std::move(a);
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    insert_peer_cover(std::string(address), art);
    return art;
}

audio::TrackMetadata peer_placeholder(std::string_view address) {
    audio::TrackMetadata m;
    m.path = std::string(address);
    auto parsed = parse_peer_uri(address);
    if (!parsed) return m;
    std::string_view path = parsed->second;
    const auto cut = path.find_last_of("/\\");
    // The folder is cut off before the extension, so a dot in a folder name does no harm:
    // "Vol.1/02 Intro.flac" gives "02 Intro", and a name without a dot stays whole.
    std::string_view seg = cut == std::string_view::npos ? path : path.substr(cut + 1);
    if (auto dot = seg.rfind('.'); dot != std::string_view::npos) seg = seg.substr(0, dot);
    m.title = std::string(seg);
    return m;
}

// An address stays pending until its whole batch has ended, so this can be true for one whose tags
// are already cached.
bool peer_meta_pending(std::string_view address) {
    std::lock_guard lock(g_pending_mutex);
    return g_pending.find(address) != g_pending.end();
}

void queue_peer_track_registration(std::vector<std::string> addresses) {
    std::vector<std::string> batch;
    {
        std::lock_guard lock(g_pending_mutex);
        for (auto& a : addresses) {
            // Check and insert happen under one lock, so neither a second caller nor a duplicate
            // in the list queues an address twice. The cache's lock is taken inside this one,
            // never the other way round.
            if (g_pending.count(a) || meta_cache().contains(a)) continue;
            g_pending.insert(a);
            batch.push_back(std::move(a));
        }
    }
    if (batch.empty()) return;
    try {
        // The batch is copied into the thread, since the handler below still needs it when the
        // thread cannot start.
        std::thread([batch] {
            set_thread_name("peer-meta");
            // The first failure ends the batch, so an unreachable device is not tried again for
            // every remaining address.
            for (const auto& a : batch)
                if (!fetch_peer_meta(a)) break;
            release_pending(batch);
        }).detach();
    } catch (const std::system_error&) {
        // Without its thread the batch would stay pending, and so unfetched, for good.
        release_pending(batch);
    }
}

// Never waits for the device: a later call returns the real tags once the thread has cached them.
audio::TrackMetadata peer_track_metadata(std::string_view address) {
    if (auto hit = meta_cache().find(address)) return std::move(*hit);
    queue_peer_track_registration({std::string(address)});
    return peer_placeholder(address);
}

Result<void> register_peer_tracks(stats::StatsDatabase& db, const std::vector<RemoteTrackRef>& tracks) {
    std::vector<std::string> registered;
    for (const auto& t : tracks) {
        if (!t.path.starts_with("peer://")) continue;
        try {
            stats::register_track_identity(db, t.path, t.audio_hash, t.fp_id);
        } catch (const std::exception& e) {
            // Tracks before the failing one stay registered, but no tags are queued for any of
            // them.
            return fail(e.what());
        }
        registered.push_back(t.path);
    }
    queue_peer_track_registration(std::move(registered));
    return {};
}

namespace {

class PeerTracks final : public audio::PeerTrackClient {
public:
    Result<std::unique_ptr<audio::PeerTrackStream>> open_track(std::string_view path) override {
        auto s = open_peer_track(path);
        if (!s) return fail(s.error());
        return std::unique_ptr<audio::PeerTrackStream>(std::move(s).value());
    }
    audio::TrackMetadata track_metadata(std::string_view path) override { return peer_track_metadata(path); }
    // Unlike track_metadata, this waits for the device when the cover is not cached.
    Result<std::optional<audio::AlbumArt>> fetch_cover(std::string_view path) override {
        return peers::fetch_peer_cover(path);
    }
};

}  // namespace

void install_peer_track_client() { audio::set_peer_track_client(std::make_shared<PeerTracks>()); }

}  // namespace mavelin::peers
