#pragma once
// What other areas do when the settings go back to their defaults. The settings know
// nothing of paired devices or the LAN server; each area that keeps secrets or running
// state behind a setting registers its part once at start-up, and the reset calls them.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace mavelin::settings {

class SettingsDatabase;

class SettingsResetHooks {
public:
    struct Hook {
        // Ids of the paired devices whose "peer.<id>" secrets leave with the rest; read
        // before anything is reset. May be empty.
        std::function<std::vector<std::string>(const SettingsDatabase&)> secret_owners;
        // Runs once the defaults stand. May be empty.
        std::function<void()> after_reset;
    };

    // Thread-safe; hooks run in the order they were added.
    void add(Hook hook);

    // Every hook's ids, in order; a hook that throws adds none.
    std::vector<std::string> secret_owners(const SettingsDatabase& db) const;

    // Runs every hook's after_reset; one that throws is logged and the rest still run.
    void after_reset() const noexcept;

private:
    std::vector<Hook> snapshot() const;

    mutable std::mutex mutex_;
    std::vector<Hook> hooks_;
};

}  // namespace mavelin::settings
