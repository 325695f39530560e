/*
 * Reads, merges and saves the API's account across two stores, and keeps the last access in
 * memory. Loading yields the stored record; the effective variant fills an empty password from the
 * credential store and works out `password_set`. Saving runs the other way: the secret first, then
 * the record, with the secret put back if that second write throws. The access record is one
 * process-wide slot behind a mutex, which subsonic_server_info_for copies into the settings page's
 * view.
 */
#include "server/subsonic_config.hpp"

#include <mutex>
#include <optional>

#include "core/json_decode.hpp"
#include "core/time.hpp"
#include "platform/secret_store.hpp"
#include "server/lan_address.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::server {

// Writes the password as it stands, so a caller that hands the record out must blank it first, as
// subsonic_server_get_config does.
void to_json(json& j, const SubsonicServerConfig& c) {
    j = json::object();
    j["enabled"] = c.enabled;
    j["username"] = c.username;
    j["password"] = c.password;
    j["allow_anonymous"] = c.allow_anonymous;
    j["password_set"] = c.password_set;
}

void from_json(const json& j, SubsonicServerConfig& c) {
    if (!j.is_object())
        throw nlohmann::json::type_error::create(302, "invalid type: expected struct SubsonicServerConfig", &j);
    auto field = [&](const char* key, auto& out, bool required) {
        auto it = j.find(key);
        if (it == j.end()) {
            if (required)
                throw nlohmann::json::out_of_range::create(403, std::string("missing field `") + key + "`", &j);
            return;
        }
        if (auto e = decode_value(*it, out)) throw Error(std::string(key) + ": " + *e);
    };
    // Starts from the defaults, so an absent optional field reads as false instead of keeping what
    // the caller's object held.
    c = SubsonicServerConfig{};
    field("enabled", c.enabled, true);
    field("username", c.username, true);
    field("password", c.password, true);
    field("allow_anonymous", c.allow_anonymous, false);
    field("password_set", c.password_set, false);
}

std::string serialize_subsonic_server_config(const SubsonicServerConfig& config) { return dump(json(config)); }

SubsonicServerConfig load_subsonic_server_config(const settings::SettingsDatabase& db) noexcept {
    auto text = db.get_or_none(kSubsonicConfigKey);
    if (!text || text->empty()) return {};
    auto parsed = parse_lenient(*text);
    if (!parsed) return {};
    SubsonicServerConfig config;
    // from_json fills `config` field by field and may throw halfway: {"enabled":true} sets the
    // switch, then fails on the missing username. Returning fresh defaults drops that half-read
    // record, so the server reads as disabled.
    try {
        from_json(*parsed, config);
    } catch (const std::exception&) {
        return {};
    }
    return config;
}

SubsonicServerConfig effective_subsonic_server_config(const settings::SettingsDatabase& db) noexcept {
    bool unreadable = false;
    return effective_subsonic_server_config(db, unreadable);
}

SubsonicServerConfig effective_subsonic_server_config(const settings::SettingsDatabase& db, bool& unreadable) noexcept {
    auto config = load_subsonic_server_config(db);
    unreadable = false;
    // An inline password wins and the credential store is not asked, so `unreadable` stays false
    // then. "Not found" is the ordinary case of no password; only another error sets the flag.
    if (config.password.empty()) {
        auto secret = secrets::keychain_get(kSubsonicPasswordKey);
        if (secret.ok()) config.password = *secret.value;
        else unreadable = !secret.error.is_not_found();
    }
    config.password_set = !config.password.empty();
    return config;
}

Result<void> save_subsonic_server_config(const settings::SettingsDatabase& db, const SubsonicServerConfig& incoming) {
    // Read before anything is written, since an inline password in it may have to be carried over.
    const auto stored = load_subsonic_server_config(db);
    std::string keep;
    std::optional<secrets::KeychainLookup> previous;
    if (!incoming.password.empty()) {
        // Looked up before store_secret overwrites it; the undo below has no other source for the
        // old password.
        previous = secrets::keychain_get(kSubsonicPasswordKey);
        if (auto r = secrets::store_secret(kSubsonicPasswordKey, incoming.password); !r) return r;
    } else {
        bool unreadable = false;
        const auto effective = effective_subsonic_server_config(db, unreadable);
        // Only an enabled account with a username needs a password; a disabled or nameless one is
        // saved without.
        if (incoming.enabled && !incoming.username.empty() && !effective.password_set) {
            // A password the keyring holds but will not give now (locked, or no keyring in
            // this session) is not missing: told it was, the user would type one anew into
            // the same keyring.
            if (unreadable) return fail(std::string(secrets::kStoreUnavailableText));
            return fail(std::string(kSubsonicEmptyPasswordText));
        }
        // Keeps the record's own inline password, not the effective one, which may come from the
        // credential store and would then be copied into the settings.
        keep = stored.password;
    }
    // With a new password `keep` is empty, which also drops an old inline one; left in place, it
    // would win over the new secret on the next read.
    SubsonicServerConfig record{incoming.enabled, incoming.username, keep, incoming.allow_anonymous, false};
    // The undo follows the earlier lookup: a password that was read is set again, one that did not
    // exist is deleted, and after any other lookup error the entry is left alone, as its former
    // state is unknown.
    try {
        db.set(kSubsonicConfigKey, serialize_subsonic_server_config(record));
    } catch (const std::exception& e) {
        // The caller is told nothing was saved: the clients keep the password they sign in
        // with, not one the settings page never showed as taken.
        if (previous && previous->ok())
            (void)secrets::keychain_set(kSubsonicPasswordKey, *previous->value);
        else if (previous && previous->error.is_not_found())
            (void)secrets::keychain_delete(kSubsonicPasswordKey);
        return fail(e.what());
    }
    return {};
}

namespace {

struct AccessSlot {
    std::mutex mutex;
    std::optional<SubsonicLastAccess> value;
};

AccessSlot& access_slot() {
    static AccessSlot slot;
    return slot;
}

// The first `n` Unicode scalar values of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
    // Each round takes one lead byte and the continuation bytes (10xxxxxx) behind it, so the cut
    // never falls inside a character: "é" is C3 A9, and n = 1 ends at byte 2.
    std::size_t at = 0, count = 0;
    while (at < s.size() && count < n) {
        ++at;
        while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
        ++count;
    }
    return std::string(s.substr(0, at));
}

}  // namespace

void record_subsonic_access(const std::vector<std::pair<std::string, std::string>>& pairs, bool admitted) {
    std::string client;
    for (const auto& [k, v] : pairs)
        if (k == "c") {
            client = first_chars(v, 60);
            break;
        }
    // Built before the lock is taken, so other threads wait only for the move into the slot.
    // Without a "c" pair the client stays empty.
    SubsonicLastAccess record{std::move(client), now_rfc3339(), admitted};
    auto& slot = access_slot();
    std::lock_guard lock(slot.mutex);
    slot.value = std::move(record);
}

std::optional<SubsonicLastAccess> last_subsonic_access() {
    auto& slot = access_slot();
    std::lock_guard lock(slot.mutex);
    // The copy is made while the lock is held, so the caller's value does not change under a later
    // access.
    return slot.value;
}

void clear_subsonic_access() {
    auto& slot = access_slot();
    std::lock_guard lock(slot.mutex);
    slot.value.reset();
}

SubsonicServerInfo subsonic_server_info_for(const SubsonicServerConfig& effective, std::uint16_t http_port) {
    SubsonicServerInfo info;
    info.enabled = effective.enabled;
    info.rest_url = lan_base_url(http_port) + "/rest";
    info.note = effective.enabled ? "Subsonic-Clients können diese URL nutzen"
                                  : "Server ist deaktiviert — aktiviere ihn in den Einstellungen";
    info.last_access = last_subsonic_access();
    return info;
}

}  // namespace mavelin::server
