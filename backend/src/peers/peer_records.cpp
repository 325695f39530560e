#include "peers/peer_records.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/json_decode.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "lib/openssl/constant_time.hpp"
#include "lib/openssl/digest.hpp"
#include "peers/peer_calls.hpp"
#include "platform/secret_store.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::peers {

namespace {

// Serialises every read-modify-write of the list in this process.
std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

// The last stored text that read, with its records. Every peer API request looks its
// caller up here; the text is still read each time, so a change made past this store
// (a settings reset, a restored snapshot) counts at once, and only the parse is saved.
struct ParsedList {
    std::string text;
    std::shared_ptr<const std::vector<PeerRecord>> peers;
};
std::mutex g_parsed_mutex;
ParsedList g_parsed;

void forget_parsed() noexcept {
    std::lock_guard lock(g_parsed_mutex);
    g_parsed = {};
}

// The records of a stored text; null when it does not read.
std::shared_ptr<const std::vector<PeerRecord>> parsed(const std::string& text) {
    {
        std::lock_guard lock(g_parsed_mutex);
        if (g_parsed.peers && g_parsed.text == text) return g_parsed.peers;
    }
    auto peers = parse_peers(text);
    if (!peers) return nullptr;
    auto shared = std::make_shared<const std::vector<PeerRecord>>(std::move(*peers));
    std::lock_guard lock(g_parsed_mutex);
    g_parsed = {text, shared};
    return shared;
}

// The stored records (null: none, or the text does not read), the unreadable text, and
// the store's error when the setting could not be read at all.
struct Stored {
    std::shared_ptr<const std::vector<PeerRecord>> peers;
    std::optional<std::string> unreadable;
    std::optional<std::string> failed;
};

Stored stored(const settings::SettingsDatabase& db) noexcept {
    try {
        auto text = db.get(kPeersSetting);
        if (!text || text->empty()) return {};
        if (auto peers = parsed(*text)) return {std::move(peers), std::nullopt, std::nullopt};
        return {nullptr, std::move(text), std::nullopt};
    } catch (const std::exception& e) {
        return {nullptr, std::nullopt, std::string(e.what())};
    } catch (...) {
        return {nullptr, std::nullopt, std::string("the list of paired devices could not be read")};
    }
}

// The stored list as a copy to change and, when it does not read, the text it had; with
// `failed`, the list is unknown and nothing may be written over it.
struct Loaded {
    std::vector<PeerRecord> peers;
    std::optional<std::string> unreadable;
    std::optional<std::string> failed;
};

Loaded load(const settings::SettingsDatabase& db) noexcept {
    auto s = stored(db);
    try {
        if (s.peers) return {*s.peers, std::nullopt, std::nullopt};
    } catch (...) {
        return {{}, std::nullopt, std::string("the list of paired devices could not be read")};
    }
    return {{}, std::move(s.unreadable), std::move(s.failed)};
}

Result<void> write(const settings::SettingsDatabase& db, const Loaded& before, const std::vector<PeerRecord>& peers) {
    // A read that failed (the store busy or failing for a moment) is no empty list: a list
    // written from it would forget every other paired device.
    if (before.failed) return fail(*before.failed);
    if (!before.unreadable) return save_peers(db, peers);
    // One bad byte must not silently cost every pairing: keep the old text for repair, in
    // the same transaction as the list that replaces it, so that it is never lost alone.
    const auto key = std::string(kPeersSetting) + ".unreadable." + now_rfc3339();
    forget_parsed();
    try {
        db.set_many({{key, *before.unreadable}, {std::string(kPeersSetting), peers_json(peers)}});
    } catch (const std::exception& e) {
        log::error("[peers] the unreadable list of paired devices could not be kept: {}", e.what());
        return fail(e.what());
    }
    log::error("[peers] the stored list of paired devices does not read; kept as {}", key);
    return {};
}

template <class F>
Result<void> update_first(const settings::SettingsDatabase& db, std::string_view device_id, F&& change,
                          const PeerRecord* pairing = nullptr) {
    std::lock_guard lock(store_mutex());
    auto loaded = load(db);
    if (loaded.failed) return fail(*loaded.failed);
    auto it = std::find_if(loaded.peers.begin(), loaded.peers.end(),
                           [&](const PeerRecord& r) { return r.device_id == device_id; });
    if (pairing && (it == loaded.peers.end() || !same_pairing(*it, *pairing))) return fail(std::string(kNotPairedText));
    if (it == loaded.peers.end()) return {};
    change(*it);
    return write(db, loaded, loaded.peers);
}

}  // namespace

PeerRecord read_peer_record(const json& v) {
    RecordReader r(v, "PeerRecord");
    PeerRecord p;
    r.required("device_id", p.device_id);
    r.required("name", p.name);
    r.required("platform", p.platform);
    r.required("hosts", p.hosts);
    r.required("https_port", p.https_port);
    r.required("fingerprint", p.fingerprint);
    r.required("incoming_hash", p.incoming_hash);
    r.required("cursor_in", p.cursor_in);
    r.required("cursor_out", p.cursor_out);
    r.defaulted("feed_in", p.feed_in);
    r.defaulted("feed_out", p.feed_out);
    r.required("paired_at", p.paired_at);
    r.defaulted("last_sync", p.last_sync);
    r.defaulted("last_error", p.last_error);
    // This build's members are those its writer writes.
    const json written = p;
    for (const auto& [key, value] : v.items())
        if (!written.contains(key)) p.later_members[key] = value;
    return p;
}

PeerView peer_view(const PeerRecord& r) {
    return {r.device_id, r.name,      r.platform,   r.hosts, r.paired_at,
            r.last_sync, r.last_error, r.https_port != 0 && !r.fingerprint.empty()};
}

std::optional<std::vector<PeerRecord>> parse_peers(std::string_view text) noexcept {
    try {
        const auto v = parse_strict(text);
        if (!v.is_array()) return std::nullopt;
        std::vector<PeerRecord> peers;
        peers.reserve(v.size());
        for (const auto& item : v) peers.push_back(read_peer_record(item));
        return peers;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<PeerRecord> load_peers(const settings::SettingsDatabase& db) noexcept { return load(db).peers; }

Result<std::vector<PeerRecord>> read_peers(const settings::SettingsDatabase& db) {
    auto loaded = load(db);
    if (loaded.failed) return fail(*loaded.failed);
    return std::move(loaded.peers);
}

std::vector<std::string> paired_device_ids(const settings::SettingsDatabase& db) noexcept {
    std::vector<std::string> ids;
    try {
        for (auto& peer : load_peers(db)) ids.push_back(std::move(peer.device_id));
    } catch (...) {
        ids.clear();
    }
    return ids;
}

std::string peers_json(const std::vector<PeerRecord>& peers) {
    json list = json::array();
    for (const auto& p : peers) {
        list.push_back(p);
        for (const auto& [key, value] : p.later_members.items())
            if (!list.back().contains(key)) list.back()[key] = value;
    }
    return dump(list);
}

Result<void> save_peers(const settings::SettingsDatabase& db, const std::vector<PeerRecord>& peers) {
    forget_parsed();
    try {
        db.set(kPeersSetting, peers_json(peers));
        return {};
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<void> upsert_peer_record(const settings::SettingsDatabase& db, const PeerRecord& record) {
    std::lock_guard lock(store_mutex());
    auto loaded = load(db);
    auto peers = loaded.peers;
    std::erase_if(peers, [&](const PeerRecord& r) { return r.device_id == record.device_id; });
    peers.push_back(record);
    return write(db, loaded, peers);
}

Result<void> remove_peer(const settings::SettingsDatabase& db, std::string_view device_id) {
    {
        std::lock_guard lock(store_mutex());
        auto loaded = load(db);
        auto peers = loaded.peers;
        const auto before = peers.size();
        std::erase_if(peers, [&](const PeerRecord& r) { return r.device_id == device_id; });
        // While it was paired, its rows were taken from it alone and passed over in the
        // other devices' feeds. Those copies are now all there is of what it did since it
        // last came here: the feeds are read again from their start (taking a row twice
        // changes nothing).
        if (peers.size() != before)
            for (auto& r : peers) r.cursor_in = 0;
        if (auto r = write(db, loaded, peers); !r) return r;
    }
    const auto key = "peer." + std::string(device_id);
    (void)secrets::delete_secret(key);
    try {
        db.delete_key(key + ".fallback");
    } catch (...) {
    }
    return {};
}

std::optional<std::string> peer_token(const settings::SettingsDatabase& db, std::string_view device_id) {
    const auto key = "peer." + std::string(device_id);
    auto found = secrets::keychain_get(key);
    if (found.ok()) return found.value;
    return db.get_or_none(key + ".fallback");
}

std::optional<PeerRecord> find_peer_by_token(const settings::SettingsDatabase& db, std::string_view token) {
    const auto digest = sha256_hex(token);
    const auto peers = stored(db).peers;
    if (!peers) return std::nullopt;
    const PeerRecord* match = nullptr;
    // Every record is compared, so the time does not tell which one matched.
    for (const auto& r : *peers) {
        const bool same = openssl::equal_constant_time(r.incoming_hash, digest);
        if (same && !match) match = &r;
    }
    if (!match) return std::nullopt;
    return *match;
}

std::string sha256_hex(std::string_view bytes) { return openssl::sha256_hex(bytes); }

std::string_view bare_host(std::string_view host) noexcept {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
        host.find(':') != std::string_view::npos)
        return host.substr(1, host.size() - 2);
    return host;
}

namespace {
bool holds_host(const std::vector<std::string>& hosts, std::string_view address) {
    return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return bare_host(h) == address; });
}
}  // namespace

void append_unique_hosts(std::vector<std::string>& hosts, const std::vector<std::string>& addresses) {
    for (const auto& a : addresses) {
        if (hosts.size() >= kMaxStoredHosts) break;
        const auto t = bare_host(trim_unicode(a));
        if (t.empty() || t.size() > kMaxHostBytes ||
            std::any_of(t.begin(), t.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; }) ||
            holds_host(hosts, t))
            continue;
        hosts.emplace_back(t);
    }
    if (hosts.size() > kMaxStoredHosts) hosts.resize(kMaxStoredHosts);
    if (hosts.size() > kMaxStoredHosts) hosts.resize(kMaxStoredHosts);
}

namespace {
void move_to_front(std::vector<std::string>& hosts, std::string_view address) {
    address = bare_host(address);
    std::erase_if(hosts, [&](const std::string& h) { return bare_host(h) == address; });
    hosts.insert(hosts.begin(), std::string(address));
}

// Cut as pairing cuts it, so a name kept since pairing is not taken for a new one.
void take_name(PeerRecord& r, std::string_view name) {
    if (trim_unicode(name).empty()) return;
    r.name = std::string(utf8_prefix(name, kMaxPeerNameChars));
}
}  // namespace

Result<void> update_peer_host(const settings::SettingsDatabase& db, std::string_view device_id,
                              std::string_view address, std::uint16_t port, std::string_view name) {
    return update_first(db, device_id, [&](PeerRecord& r) {
        move_to_front(r.hosts, address);
        r.https_port = port;
        take_name(r, name);
    });
}

Result<void> merge_peer_hosts(const settings::SettingsDatabase& db, std::string_view device_id,
                              std::string_view address, const std::vector<std::string>& further,
                              std::string_view name) {
    return update_first(db, device_id, [&](PeerRecord& r) {
        move_to_front(r.hosts, address);
        // A device that moves between networks leaves an address behind each time; once the
        // list was full, the addresses it names now were cut and the dead ones kept. Those it
        // no longer names make room first, from the back.
        std::vector<std::string> named{std::string(bare_host(address))};
        append_unique_hosts(named, further);
        const auto is_named = [&](const std::string& h) { return std::find(named.begin(), named.end(), h) != named.end(); };
        const auto added = static_cast<std::size_t>(std::count_if(named.begin(), named.end(), [&](const std::string& h) {
            return std::find(r.hosts.begin(), r.hosts.end(), h) == r.hosts.end();
        }));
        for (std::size_t i = r.hosts.size(); i > 0 && r.hosts.size() + added > kMaxStoredHosts; --i)
            if (!is_named(r.hosts[i - 1])) r.hosts.erase(r.hosts.begin() + static_cast<std::ptrdiff_t>(i - 1));
        append_unique_hosts(r.hosts, further);
        take_name(r, name);
    });
}

bool same_pairing(const PeerRecord& a, const PeerRecord& b) noexcept {
    return a.device_id == b.device_id && a.incoming_hash == b.incoming_hash && a.paired_at == b.paired_at;
}

Result<void> record_peer_sync_result(const settings::SettingsDatabase& db, std::string_view device_id,
                                     const std::optional<std::string>& error, std::string_view time_text,
                                     const PeerRecord* pairing) {
    return update_first(
        db, device_id,
        [&](PeerRecord& r) {
            if (error) {
                r.last_error = *error;
            } else {
                r.last_sync = std::string(time_text);
                r.last_error.reset();
            }
        },
        pairing);
}

Result<void> set_peer_cursor_in(const settings::SettingsDatabase& db, std::string_view device_id,
                                std::int64_t cursor, std::string_view feed_id, const PeerRecord* pairing) {
    return update_first(
        db, device_id,
        [&](PeerRecord& r) {
            r.cursor_in = cursor;
            r.feed_in = std::string(feed_id);
        },
        pairing);
}

Result<void> set_peer_cursor_out(const settings::SettingsDatabase& db, std::string_view device_id,
                                 std::int64_t cursor, std::string_view feed_id, const PeerRecord* pairing) {
    return update_first(
        db, device_id,
        [&](PeerRecord& r) {
            r.cursor_out = cursor;
            r.feed_out = std::string(feed_id);
        },
        pairing);
}

Result<void> forget_peer_feed_positions(const settings::SettingsDatabase& db) {
    std::lock_guard lock(store_mutex());
    auto loaded = load(db);
    if (loaded.failed) return fail(*loaded.failed);
    if (loaded.peers.empty()) return {};
    for (auto& r : loaded.peers) {
        r.cursor_in = 0;
        r.feed_in.clear();
        r.cursor_out = 0;
        r.feed_out.clear();
    }
    return write(db, loaded, loaded.peers);
}

Result<void> touch_peer_last_sync(const settings::SettingsDatabase& db, std::string_view device_id) {
    return update_first(db, device_id, [&](PeerRecord& r) {
        r.last_sync = now_rfc3339();
        r.last_error.reset();
    });
}

}  // namespace mavelin::peers
