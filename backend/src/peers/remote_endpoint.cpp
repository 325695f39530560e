// The receiving side of remote control: a paired device's command is checked here, a
// rating is stored here, and everything else goes to the front end, which drives the
// player. A path a paired device names is never opened unless it is a library track.
#include "peers/peer_api.hpp"

#include "lib/sqlite/database.hpp"
#include "library/library_database.hpp"
#include "stats/ratings_tags.hpp"
#include "stats/stats_database.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::peers {

namespace {

constexpr std::string_view kNoneInLibraryText = "Keiner der Titel ist in der Bibliothek";

bool in_library(const PeerApiContext& ctx, const std::string& path) {
    if (!ctx.library_handle) return false;
    auto stored = ctx.library_handle->has_track(path);
    return stored && *stored == path;
}

// A rating for a track this device knows: a library track (whose file may be read to
// find its identity when it is a regular file) or a path the statistics hold already.
std::optional<StatusError> store_rating(const PeerApiContext& ctx, const remote::Rate& rate) {
    using http::Status;
    if (!ctx.stats_handle) return StatusError{Status::internal_server_error, "Database lock poisoned"};
    const bool library = in_library(ctx, rate.path);
    if (!library && !stats::has_track_row(*ctx.stats_handle, rate.path))
        return StatusError{Status::not_found, std::string(kNoneInLibraryText)};
    try {
        stats::ensure_track_row(*ctx.stats_handle, rate.path, std::nullopt,
                                library && stats::is_local_file(rate.path));
        stats::set_rating(*ctx.stats_handle, rate.path, rate.stars);
    } catch (const std::exception& e) {
        return StatusError{Status::internal_server_error, e.what()};
    }
    return std::nullopt;
}

}  // namespace

std::optional<StatusError> execute_remote_command(const PeerApiContext& ctx, std::string_view body) {
    using http::Status;
    RemoteCommand command;
    try {
        command = deserialize_remote_command(body);
    } catch (const std::exception& e) {
        return StatusError{Status::bad_request, std::string("Befehl: ") + e.what()};
    }
    if (auto invalid = validate_remote_command(command)) return StatusError{Status::bad_request, *invalid};

    if (auto* rate = std::get_if<remote::Rate>(&command)) {
        if (auto failed = store_rating(ctx, *rate)) return failed;
    } else if (auto* play = std::get_if<remote::PlayPaths>(&command)) {
        if (!ctx.library_handle) return StatusError{Status::service_unavailable, std::string(kLibraryUnavailableText)};
        // A library row outlives its file until the next scan: such a path would be skipped
        // by the player there, and a list of nothing else answered as started.
        std::vector<std::string> kept;
        for (auto& p : play->paths)
            if (in_library(ctx, p) && stats::is_local_file(p)) kept.push_back(p);
        if (kept.empty()) return StatusError{Status::not_found, std::string(kNoneInLibraryText)};
        play->paths = std::move(kept);
    }
    if (ctx.on_remote_command) ctx.on_remote_command(command);
    return std::nullopt;
}

}  // namespace mavelin::peers
