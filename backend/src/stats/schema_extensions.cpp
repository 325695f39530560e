#include "stats/schema_extensions.hpp"

#include <mutex>

namespace mavelin::stats {

namespace {
// Built on first use: the registering initialisers run in no fixed order.
struct Registry {
    std::mutex mutex;
    std::vector<SchemaExtension> extensions;
};
Registry& registry() {
    static Registry r;
    return r;
}
}  // namespace

bool add_schema_extension(const SchemaExtension& extension) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.extensions.push_back(extension);
    return true;
}

std::vector<SchemaExtension> schema_extensions() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.extensions;
}

}  // namespace mavelin::stats
