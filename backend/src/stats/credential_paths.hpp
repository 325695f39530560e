#pragma once
// The repair of stats.db for the versions that kept a remote source's signed address (its
// user name, token, salt or API key in the query) as a track's path: every such path
// becomes the reference that replaces it (sources/source_reference.hpp), in every table
// that names tracks by path.
#include <cstddef>

#include "lib/sqlite/sqlite.hpp"

namespace mavelin::stats {

// Rewrites the paths inside one transaction when a track_stats row holds such a path; a
// statistics row whose new path exists already adds its counts to that row. The number of
// paths rewritten. Throws sqlite::Error (the store is then as it was).
std::size_t remove_path_credentials(sqlite::Connection& conn);

}  // namespace mavelin::stats
