#pragma once
// The repair of stats.db for the versions that kept a remote source's signed address (its
// user name, token, salt or API key in the query) as a track's path: every such path
// becomes the address or reference without them, in every table that names tracks by path.
// Which paths carry credentials, and what replaces them, the remote sources know: they
// hand in `credential_free` and run the repair at every opening.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/sqlite/sqlite.hpp"

namespace mavelin::stats {

// A path's replacement, or nothing for a path without credentials. Only http(s) paths are
// asked.
using CredentialFreePath = std::optional<std::string> (*)(std::string_view path);

// Rewrites the paths inside one transaction when a track_stats row holds such a path; a
// statistics row whose new path exists already adds its counts to that row. The number of
// paths rewritten. Throws sqlite::Error (the store is then as it was).
std::size_t remove_path_credentials(sqlite::Connection& conn, CredentialFreePath credential_free);

}  // namespace mavelin::stats
