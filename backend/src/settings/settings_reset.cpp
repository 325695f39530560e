/*
 * Keeps the callbacks that other areas register and calls them around a settings reset. A caller
 * needs secret_owners before the rows are deleted and after_reset once the new ones stand, as
 * reset_settings does. Both loop over a copy of the list, so a hook added meanwhile counts only
 * from the next call.
 */
#include "settings/settings_reset.hpp"

#include <exception>

#include "core/log.hpp"

namespace mavelin::settings {

void SettingsResetHooks::add(Hook hook) {
    std::lock_guard lock(mutex_);
    hooks_.push_back(std::move(hook));
}

// The hooks run outside the lock: an after-reset hook may restart a server, which takes time
// and must not hold up a registration on another thread.
std::vector<SettingsResetHooks::Hook> SettingsResetHooks::snapshot() const {
    std::lock_guard lock(mutex_);
    return hooks_;
}

std::vector<std::string> SettingsResetHooks::secret_owners(const SettingsDatabase& db) const {
    std::vector<std::string> ids;
    for (const auto& hook : snapshot()) {
        if (!hook.secret_owners) continue;
        try {
            // Held in a local first, so a hook that throws leaves ids untouched. An id named by
            // two hooks stays in twice.
            auto more = hook.secret_owners(db);
            ids.insert(ids.end(), more.begin(), more.end());
        } catch (const std::exception& e) {
            log::error("[Mavelin v9] settings reset: the owners of secrets could not be read: {}", e.what());
        }
    }
    return ids;
}

void SettingsResetHooks::after_reset() const noexcept {
    // Copying the list can throw too, and an exception leaving a noexcept function would end the
    // program.
    try {
        for (const auto& hook : snapshot()) {
            if (!hook.after_reset) continue;
            try {
                hook.after_reset();
            } catch (const std::exception& e) {
                log::error("[Mavelin v9] settings reset: a follow-up step failed: {}", e.what());
            }
        }
    } catch (const std::exception& e) {
        log::error("[Mavelin v9] settings reset: the follow-up steps could not run: {}", e.what());
    }
}

}  // namespace mavelin::settings
