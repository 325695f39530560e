// Earlier versions stored a remote source's signed address as a track's path: the
// statistics store rewrites such paths at every opening with the sources' own rule.
#include <exception>

#include "core/log.hpp"
#include "sources/source_reference.hpp"
#include "stats/credential_paths.hpp"
#include "stats/schema_extensions.hpp"

namespace mavelin::sources {

namespace {

// Not gated by the version: a store copied in from an earlier version may bring such
// paths at any time, and finding none costs one look at the http rows of track_stats.
void remove_stored_credentials(sqlite::Connection& conn) {
    try {
        if (auto n = stats::remove_path_credentials(conn, &credential_free_path); n > 0)
            log::info("[Mavelin] Removed remote-source credentials from {} stored paths.", n);
    } catch (const std::exception& e) {
        log::error("[Mavelin] Removing credentials from stored paths failed: {}", e.what());
    }
}

[[maybe_unused]] const bool registered = stats::add_schema_extension({.repair = &remove_stored_credentials});

}  // namespace

}  // namespace mavelin::sources
