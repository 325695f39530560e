#pragma once
// What the last discovery of one kind of network target found: a read/write lock around a
// map from device id to the kind's record. Lookups copy one record under the read lock;
// a discovery replaces the whole content under the write lock after its network work, so
// no lock is ever held while a device is contacted. A section left by an exception marks
// the registry poisoned: every later lookup and discovery of that kind fails with "lock".
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"

namespace mavelin::sinks {

inline constexpr const char* kRegistryLockText = "lock";

template <class Device>
class DeviceRegistry {
public:
    // The record stored under exactly `id` (byte for byte), or none; "lock" when poisoned.
    Result<std::optional<Device>> copy(std::string_view id) const {
        std::shared_lock lock(mutex_);
        if (poisoned_.load()) return fail(kRegistryLockText);
        auto it = devices_.find(std::string(id));
        if (it == devices_.end()) return std::optional<Device>();
        return std::optional<Device>(it->second);
    }

    // Empties the map and inserts every device under its id; "lock" when poisoned.
    Result<void> replace(const std::vector<Device>& found) {
        return write([&](auto& map) {
            map.clear();
            for (const auto& d : found) map.emplace(d.id, d);
        });
    }

    // Runs `f(map)` under the write lock; an exception leaving it poisons the registry.
    template <class F>
    Result<void> write(F&& f) {
        std::unique_lock lock(mutex_);
        if (poisoned_.load()) return fail(kRegistryLockText);
        try {
            f(devices_);
        } catch (...) {
            poisoned_.store(true);
            throw;
        }
        return {};
    }

    std::size_t size() const {
        std::shared_lock lock(mutex_);
        return devices_.size();
    }

private:
    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::unordered_map<std::string, Device> devices_;
};

}  // namespace mavelin::sinks
