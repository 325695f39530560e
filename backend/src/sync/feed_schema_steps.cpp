// The change feed's tables live in stats.db: the statistics store runs these steps when it
// opens the file and first in its background build.
#include <exception>
#include <functional>

#include "core/log.hpp"
#include "stats/schema_extensions.hpp"
#include "sync/feed_store.hpp"

namespace mavelin::sync {

namespace {

void migrate_feed(sqlite::Connection& conn, bool defer) {
    try {
        ensure_sync_schema(conn, defer);
    } catch (const std::exception& e) {
        log::error("[stats] sync migration failed: {}", e.what());
    }
}

void finish_feed(sqlite::Connection& conn, const std::function<bool()>& stop) {
    try {
        complete_sync_backfill(conn, stop);
    } catch (const std::exception& e) {
        if (!(stop && stop())) log::error("[sync] back-fill of earlier plays failed: {}", e.what());
    }
}

[[maybe_unused]] const bool registered = stats::add_schema_extension({
    .migrate = &migrate_feed,
    .is_complete = &sync_schema_is_complete,
    .finish = &finish_feed,
});

}  // namespace

}  // namespace mavelin::sync
