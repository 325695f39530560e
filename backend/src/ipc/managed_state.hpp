#pragma once
// The type-keyed store of long-lived services. Each service is registered once at
// start-up and shared by reference counting; nothing is replaced or removed. Lookups take
// a shared lock only for the lookup itself.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace mavelin {

class StateStore {
public:
    // Registers `value` for type T. A second registration of T is ignored (returns false).
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::unique_lock lock(mutex_);
        return map_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }

    // The registered T, or null.
    template <class T>
    std::shared_ptr<T> get() const {
        std::shared_lock lock(mutex_);
        auto it = map_.find(std::type_index(typeid(T)));
        if (it == map_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> map_;
};

}  // namespace mavelin
