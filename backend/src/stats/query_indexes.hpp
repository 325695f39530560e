#pragma once
// Indexes that the statistics queries need beyond the store's own schema: the grid of
// weekdays and hours, the windowed per-track counts, the play days of the streaks, and the
// first-play and skip orders. Created idempotently at every opening.
#include "stats/stats_database.hpp"

namespace mavelin::stats {

// Never throws: an index that cannot be created is logged ("[stats] ...") and the query
// that wanted it runs slower, not wrong.
void ensure_query_indexes(Connection& conn) noexcept;

}  // namespace mavelin::stats
