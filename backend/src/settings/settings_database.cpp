#include "settings/settings_database.hpp"

#include <system_error>

#include "core/private_files.hpp"
#include "lib/sqlite/database.hpp"
#include "lib/sqlite/log_tie.hpp"
#include "platform/folders.hpp"
#include "settings/db_guard.hpp"

namespace mavelin::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCreateTable = "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)";
constexpr const char* kUpsert = "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)";

void seed_into(sqlite::Connection& c) {
    auto st = c.prepare("INSERT OR IGNORE INTO settings (key, value) VALUES (?1, ?2)");
    for (const auto& [key, value] : kDefaultSettings) {
        st.reset();
        st.bind(1, key).bind(2, value);
        st.run();
    }
}

// One sequence for every handle of the process, so a stamp names one handle's state.
std::uint64_t next_stamp() noexcept {
    static std::atomic<std::uint64_t> sequence{0};
    return sequence.fetch_add(1) + 1;
}

}  // namespace

SettingsDatabase::SettingsDatabase(std::shared_ptr<sqlite::Database> db)
    : db_(std::move(db)), stamp_(std::make_shared<std::atomic<std::uint64_t>>(next_stamp())) {}

std::uint64_t SettingsDatabase::change_stamp() const noexcept { return stamp_->load(); }

// The poisoned handle answers with an SQLite-style error so callers that catch
// sqlite::Error see it like any other failure of the store.
template <class F>
auto SettingsDatabase::locked(F&& f) const {
    try {
        return db_->locked(std::forward<F>(f), sqlite::kDatabasePoisoned);
    } catch (const sqlite::PoisonedError& e) {
        throw sqlite::Error(e.what());
    }
}

// The stamp moves after the write, never before (see change_stamp), and also when it
// throws: a failed statement may still have changed the file.
template <class F>
void SettingsDatabase::write_locked(F&& f) const {
    struct Moves {
        std::atomic<std::uint64_t>& stamp;
        ~Moves() { stamp.store(next_stamp()); }
    } moves{*stamp_};
    locked(std::forward<F>(f));
}

SettingsDatabase SettingsDatabase::open(const fs::path& folder) {
    if (auto why = sqlite::store_file_refusal(folder / kSettingsFile, platform::kStoreApplicationId, "settings",
                                              "Einstellungsdatenbank"))
        throw mavelin::Error(*why);
    std::error_code ec;
    create_private_folders(folder, ec);
    auto conn = sqlite::Connection::open((folder / kSettingsFile).string());
    sqlite::tie_log_to_file(conn);
    // Secrets of older versions are deleted from this file once the credential store holds
    // them; a deleted row must not live on in the file's free space.
    conn.exec("PRAGMA secure_delete = ON");
    conn.exec(kCreateTable);
    if (conn.query_int("SELECT COUNT(*) FROM settings").value_or(0) == 0) seed_into(conn);
    sqlite::claim_application_id(conn, platform::kStoreApplicationId);
    return SettingsDatabase(std::make_shared<sqlite::Database>(std::move(conn)));
}

bool SettingsDatabase::checkpoint() const noexcept {
    try {
        return locked([](sqlite::Connection& c) { return checkpoint_store(c); });
    } catch (...) {
        return false;
    }
}

sqlite::Connection reference_schema() {
    auto reference = sqlite::Connection::open(":memory:", {.pragmas = false});
    reference.exec(kCreateTable);
    return reference;
}

std::vector<std::string> columns_missing_for_opening(sqlite::Connection& conn) {
    auto reference = reference_schema();
    return sqlite::missing_columns(conn, reference);
}

std::optional<std::string> SettingsDatabase::get(std::string_view key) const {
    return locked([&](sqlite::Connection& c) -> std::optional<std::string> {
        // Read as text whatever storage type the row has: a value put in as bytes by a
        // database editor is still the setting, and a NULL left in a table of an older
        // version (made without NOT NULL) is no value at all.
        auto st = c.prepare("SELECT CAST(value AS TEXT) FROM settings WHERE key = ?1");
        st.bind(1, key);
        if (!st.step()) return std::nullopt;
        return st.opt_text(0);
    });
}

void SettingsDatabase::set(std::string_view key, std::string_view value) const {
    write_locked([&](sqlite::Connection& c) {
        auto st = c.prepare(kUpsert);
        st.bind(1, key).bind(2, value);
        st.run();
    });
}

void SettingsDatabase::delete_key(std::string_view key) const {
    write_locked([&](sqlite::Connection& c) {
        auto st = c.prepare("DELETE FROM settings WHERE key = ?1");
        st.bind(1, key);
        st.run();
    });
}

SettingsMap SettingsDatabase::get_all() const {
    return locked([&](sqlite::Connection& c) {
        SettingsMap out;
        // As in get: one odd row must not keep every other setting from being read.
        auto st = c.prepare(
            "SELECT CAST(key AS TEXT), CAST(value AS TEXT) FROM settings WHERE key IS NOT NULL AND value IS NOT NULL");
        while (st.step()) out.emplace(st.text(0), st.text(1));
        return out;
    });
}

void SettingsDatabase::set_many(const SettingsMap& pairs) const {
    if (pairs.empty()) return;
    write_locked([&](sqlite::Connection& c) {
        // A batch is one change: a pair that fails takes the pairs before it back.
        sqlite::Transaction tx(c, "BEGIN IMMEDIATE");
        {
            auto st = c.prepare(kUpsert);
            for (const auto& [key, value] : pairs) {
                st.reset();
                st.bind(1, key).bind(2, value);
                st.run();
            }
        }
        tx.commit();
    });
}

void SettingsDatabase::reset(const SettingsMap& then) const {
    write_locked([&](sqlite::Connection& c) {
        // Without the defaults in place the delete must not stay: a failed seed keeps
        // every setting as it was.
        sqlite::Transaction tx(c, "BEGIN IMMEDIATE");
        {
            auto st = c.prepare("DELETE FROM settings WHERE key <> ?1");
            st.bind(1, kDeviceIdKey);
            st.run();
        }
        seed_into(c);
        if (!then.empty()) {
            auto st = c.prepare(kUpsert);
            for (const auto& [key, value] : then) {
                st.reset();
                st.bind(1, key).bind(2, value);
                st.run();
            }
        }
        tx.commit();
    });
}

void SettingsDatabase::seed_defaults() const {
    write_locked([&](sqlite::Connection& c) { seed_into(c); });
}

bool SettingsDatabase::poisoned() const noexcept { return db_->poisoned(); }

std::optional<std::string> SettingsDatabase::get_or_none(std::string_view key) const noexcept {
    try {
        return get(key);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace mavelin::settings
