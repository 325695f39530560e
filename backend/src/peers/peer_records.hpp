#pragma once
// The peer store: the paired devices as kept in the setting "sync.peers", a compact JSON
// array of PeerRecord objects in pairing order (the most recent last), and the bearer token
// this device presents to each, kept in the credential store under "peer.<device id>".
//
// Every operation reads the stored text anew (the records of the last text read are kept,
// so an unchanged text is not parsed again); the changing ones hold one process-wide
// mutex across their whole read-modify-write, so the sync thread, the LAN server's
// threads and the commands never undo each other's writes. An unreadable stored value is
// copied aside to "sync.peers.unreadable.<time>" (and logged) before a write replaces it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::peers {

inline constexpr std::string_view kPeersSetting = "sync.peers";
inline constexpr std::size_t kMaxStoredHosts = 16;
// A host name at most (an address text is shorter).
inline constexpr std::size_t kMaxHostBytes = 253;
// A device's name as kept, in Unicode scalar values.
inline constexpr std::size_t kMaxPeerNameChars = 40;

struct PeerRecord {
    std::string device_id;
    std::string name;
    std::string platform;
    std::vector<std::string> hosts;
    std::uint16_t https_port = 0;
    std::string fingerprint;
    std::string incoming_hash;
    std::int64_t cursor_in = 0;
    std::int64_t cursor_out = 0;
    std::string feed_in;
    std::string feed_out;
    std::string paired_at;
    std::optional<std::string> last_sync;
    std::optional<std::string> last_error;
    // The members a newer build stores beside these, as read: written back after them, so
    // that a write of this build leaves what that build keeps about the device. Never
    // written as a member of its own.
    json later_members = json::object();
    bool operator==(const PeerRecord&) const = default;
};
MAVELIN_RECORD_WRITER(PeerRecord, device_id, name, platform, hosts, https_port, fingerprint, incoming_hash,
                      cursor_in, cursor_out, feed_in, feed_out, paired_at, last_sync, last_error)
// Reads one stored record. Throws mavelin::Error with the reader's text.
PeerRecord read_peer_record(const json& v);

// What the front end is shown of a record.
struct PeerView {
    std::string device_id;
    std::string name;
    std::string platform;
    std::vector<std::string> hosts;
    std::string paired_at;
    std::optional<std::string> last_sync;
    std::optional<std::string> last_error;
    bool reachable_role = false;
};
MAVELIN_RECORD_WRITER(PeerView, device_id, name, platform, hosts, paired_at, last_sync, last_error, reachable_role)
PeerView peer_view(const PeerRecord& r);

// The stored list in stored order. Never fails: a read error, a missing or empty value, or
// a value that does not read as the whole list gives an empty list.
std::vector<PeerRecord> load_peers(const settings::SettingsDatabase& db) noexcept;
// The same for a view that shows the list: fails with the store's text when the setting
// could not be read, where load_peers gives an empty list.
Result<std::vector<PeerRecord>> read_peers(const settings::SettingsDatabase& db);
// The device ids of the stored records, in stored order (the keys of their secrets).
std::vector<std::string> paired_device_ids(const settings::SettingsDatabase& db) noexcept;
// The stored form of a list (compact, 14 keys per record in table order, then the members
// of a newer build the record was read with).
std::string peers_json(const std::vector<PeerRecord>& peers);
// Parses a stored value; nullopt when it does not read (one bad element spoils the list).
std::optional<std::vector<PeerRecord>> parse_peers(std::string_view text) noexcept;

// Writes the whole list; the error is the settings store's text.
Result<void> save_peers(const settings::SettingsDatabase& db, const std::vector<PeerRecord>& peers);
// Drops every record of the same id and appends this one.
Result<void> upsert_peer_record(const settings::SettingsDatabase& db, const PeerRecord& record);
// Drops the records of the id (writing the list also when none was there), then deletes the
// credential entry and the old fallback setting (their results ignored).
Result<void> remove_peer(const settings::SettingsDatabase& db, std::string_view device_id);

// The token to present to the device: the credential entry "peer.<id>" (an empty entry
// counts as the token); when there is none or the store fails, the setting
// "peer.<id>.fallback" that an earlier version kept where it had no credential store (the
// start-up migration moves it once there is one); nothing when neither is there.
std::optional<std::string> peer_token(const settings::SettingsDatabase& db, std::string_view device_id);
// The record whose incoming_hash is the digest of the token as presented, compared in
// constant time; the first of several.
std::optional<PeerRecord> find_peer_by_token(const settings::SettingsDatabase& db, std::string_view token);
// 64 lower-case hex digits of the SHA-256.
std::string sha256_hex(std::string_view bytes);

// Updates of the first record with the id; an unknown id writes nothing and succeeds.
// `name` is what the device called itself in the hello that answered at `address`: a
// device renamed after pairing is shown under its new name (a blank one keeps the old).
Result<void> update_peer_host(const settings::SettingsDatabase& db, std::string_view device_id,
                              std::string_view address, std::uint16_t port, std::string_view name);
Result<void> merge_peer_hosts(const settings::SettingsDatabase& db, std::string_view device_id,
                              std::string_view address, const std::vector<std::string>& further,
                              std::string_view name);
// Whether two records are one pairing: the same device, token and time of pairing.
bool same_pairing(const PeerRecord& a, const PeerRecord& b) noexcept;
// A sync run's writes name the record it began with as `pairing`: they land only while the
// stored record is still that pairing, and fail with "Gerät nicht gekoppelt" once the device
// was removed or paired anew, checked under the store's lock with the write itself. Without
// `pairing` they update the first record with the id, as above.
Result<void> record_peer_sync_result(const settings::SettingsDatabase& db, std::string_view device_id,
                                     const std::optional<std::string>& error, std::string_view time_text,
                                     const PeerRecord* pairing = nullptr);
Result<void> set_peer_cursor_in(const settings::SettingsDatabase& db, std::string_view device_id,
                                std::int64_t cursor, std::string_view feed_id, const PeerRecord* pairing = nullptr);
Result<void> set_peer_cursor_out(const settings::SettingsDatabase& db, std::string_view device_id,
                                 std::int64_t cursor, std::string_view feed_id, const PeerRecord* pairing = nullptr);
// Every paired device's feed is read, and ours sent, from the start again: the statistics
// store was put back from a copy, which lacks what came from them and went to them since.
Result<void> forget_peer_feed_positions(const settings::SettingsDatabase& db);
Result<void> touch_peer_last_sync(const settings::SettingsDatabase& db, std::string_view device_id);

// An IPv6 address without the brackets a link puts around it ("[fd00::5]" is "fd00::5");
// every other text as it is. The form stored and compared: the client adds the brackets.
std::string_view bare_host(std::string_view host) noexcept;

// Appends the trimmed, non-empty addresses not yet in the list (an IPv6 address in brackets
// is the one without), then cuts it to 16. An
// entry longer than kMaxHostBytes or holding a control character or a blank is no address
// and is left out.
void append_unique_hosts(std::vector<std::string>& hosts, const std::vector<std::string>& addresses);

}  // namespace mavelin::peers
