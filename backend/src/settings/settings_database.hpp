#pragma once
// The key/value store in "settings.db": every value is text, the meaning of each key
// belongs to whoever reads it. The store accepts any key; refusing secret keys is the
// settings commands' business, not this handle's.
//
// Copies of a SettingsDatabase share one connection behind one mutex. Every operation
// holds the lock for its whole duration; the batch and the reset run in one transaction
// each, the rest in autocommit mode. Errors are thrown
// as sqlite::Error carrying SQLite's code and message; after a crash inside a locked
// section the handle is poisoned and every operation throws sqlite::Error with code
// SQLITE_ERROR and the message "Database lock poisoned", without touching the connection.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/sqlite/sqlite.hpp"

namespace mavelin::sqlite {
class Database;
}

namespace mavelin::settings {

using SettingsMap = std::map<std::string, std::string>;

// The file name of the store inside the database folder.
inline constexpr std::string_view kSettingsFile = "settings.db";

// The first-start values, in insertion order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kDefaultSettings{{
    {"defaultVolume", "1.0"},
    {"crossfadeDuration", "0"},
    {"defaultRepeat", "none"},
    {"defaultShuffle", "false"},
    {"skipThreshold", "0.8"},
    {"autoPlay", "false"},
    {"showVisualizer", "false"},
    {"showPlaylistOnStart", "true"},
    {"alwaysOnTop", "false"},
    {"rememberWindowSize", "true"},
    {"playerWidth", "275"},
    {"playlistWidth", "275"},
    {"playlistHeight", "300"},
    {"trackingEnabled", "true"},
    {"language", "de"},
    {"minimizeToTray", "false"},
    {"rememberLastTrack", "true"},
    {"lastTrackPath", ""},
    {"lastTrackPosition", "0"},
}};

// The one key a reset keeps.
inline constexpr std::string_view kDeviceIdKey = "sync.device_id";

class SettingsDatabase {
public:
    // Creates `folder` when missing (a failure is ignored), opens or creates settings.db
    // there with the usual pragma batch, creates the table and seeds the defaults into an
    // empty table. Throws sqlite::Error of the first step that failed; mavelin::Error naming
    // the file, which stays as it is, for another program's database under the name or a
    // link to nothing (sqlite::store_file_refusal).
    static SettingsDatabase open(const std::filesystem::path& folder);

    // The stored value as text, or nullopt when the key has no row or its row holds NULL.
    std::optional<std::string> get(std::string_view key) const;
    // The stored value, or nullopt when the key has no row or the read fails: for readers
    // whose setting is only a preference with a fallback.
    std::optional<std::string> get_or_none(std::string_view key) const noexcept;
    // Stores the pair, replacing an existing value.
    void set(std::string_view key, std::string_view value) const;
    // Deletes the key's row; a missing key is no error.
    void delete_key(std::string_view key) const;
    // Every pair of the table, the values as text; a row holding NULL is left out.
    SettingsMap get_all() const;
    // Stores every pair in one transaction: all of them or, on a failure, none.
    void set_many(const SettingsMap& pairs) const;
    // Deletes every row but "sync.device_id", then seeds the defaults and stores `then`, in
    // one transaction under one lock hold: on a failure every row stays as it was.
    void reset(const SettingsMap& then = {}) const;
    // Inserts each default whose key has no row yet, in table order.
    void seed_defaults() const;

    bool poisoned() const noexcept;

    // Copies the write-ahead log into the file and empties it (checkpoint_store); false
    // when it could not, the handle poisoned included.
    bool checkpoint() const noexcept;

    // Moves on after every set, delete_key, set_many, reset and seed_defaults through any
    // copy of this handle, failed ones too, once the write is done; no two handles ever
    // show the same stamp. A reader that keeps a setting in memory takes the stamp before
    // it reads and trusts its copy only while the stamp stays the same. Writes by another
    // connection to the file do not move it. Never blocks.
    std::uint64_t change_stamp() const noexcept;

    // Wraps an already prepared connection. A second handle made this way over the same
    // connection keeps a stamp of its own.
    explicit SettingsDatabase(std::shared_ptr<sqlite::Database> db);

private:
    template <class F>
    auto locked(F&& f) const;
    template <class F>
    void write_locked(F&& f) const;

    std::shared_ptr<sqlite::Database> db_;
    std::shared_ptr<std::atomic<std::uint64_t>> stamp_;
};

// An empty database in memory with the store's schema. Throws sqlite::Error.
sqlite::Connection reference_schema();

// The columns ("settings.key", "settings.value") that a file's settings table lacks; such a
// file would open and then fail every read or write. Throws sqlite::Error.
std::vector<std::string> columns_missing_for_opening(sqlite::Connection& conn);

}  // namespace mavelin::settings
