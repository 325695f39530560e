// The answering side of a paired device's library browsing: lists, one track's tags and
// cover, and the file itself in byte ranges. A file, its tags or its cover are served only
// for a path the library holds exactly; nothing else on this disk is reachable here.
#include <unordered_map>

#include "audio/cover_art.hpp"
#include "audio/metadata.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "lib/sqlite/database.hpp"
#include "library/library_database.hpp"
#include "peers/peer_api.hpp"
#include "peers/peer_library.hpp"
#include "server/file_serving.hpp"
#include "server/lan_router.hpp"
#include "stats/query_rows.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::peers {

namespace {

constexpr std::size_t kRatingsLookupMax = 200;

struct Identity {
    std::uint8_t rating = 0;
    std::optional<std::string> audio_hash;
    std::optional<std::string> fp_id;
};

// One row's rating and identity, whatever one of its values holds: a NULL or odd rating
// reads as the stars do everywhere else, and an identity value that is no text is none.
// Skipping such a row sent the track without its hash and fingerprint, so the paired
// device could not match it to its own copy.
Identity read_identity(const sqlite::Statement& st, int first) {
    Identity id{stats::stored_rating(st, first), {}, {}};
    for (int k = 1; k <= 2; ++k)
        if (st.type(first + k) == sqlite::ColumnType::Text) (k == 1 ? id.audio_hash : id.fp_id) = st.text(first + k);
    return id;
}

}  // namespace

std::vector<PeerTrack> peer_library_ratings(const stats::StatsDatabase* stats,
                                            std::vector<library::LibraryTrack> tracks) {
    std::unordered_map<std::string, Identity> found;
    if (stats) {
        try {
            stats->locked([&](sqlite::Connection& conn) {
                try {
                    if (tracks.size() <= kRatingsLookupMax) {
                        auto st = conn.prepare("SELECT rating, audio_hash, fp_id FROM track_stats WHERE path = ?1");
                        for (const auto& t : tracks) {
                            st.reset();
                            st.bind(1, t.path);
                            if (st.step()) found.emplace(t.path, read_identity(st, 0));
                        }
                    } else {
                        auto st = conn.prepare("SELECT path, rating, audio_hash, fp_id FROM track_stats");
                        while (st.step()) {
                            if (st.type(0) != sqlite::ColumnType::Text) continue;
                            found.emplace(st.text(0), read_identity(st, 1));
                        }
                    }
                } catch (const sqlite::Error&) {
                    // Tracks without usable statistics are listed unrated.
                }
            });
        } catch (...) {
        }
    }
    std::vector<PeerTrack> out;
    out.reserve(tracks.size());
    for (auto& t : tracks) {
        PeerTrack a{t.id,           std::move(t.path),  std::move(t.title),  std::move(t.artist),
                    std::move(t.album), std::move(t.album_artist), std::move(t.genre), t.year,
                    t.track_number, t.disc_number,      t.duration,          t.bitrate,
                    t.sample_rate,  t.channels,         t.file_size,         std::move(t.date_added),
                    std::move(t.date_modified), 0, std::nullopt, std::nullopt};
        if (auto it = found.find(a.path); it != found.end()) {
            a.rating = it->second.rating;
            a.audio_hash = std::move(it->second.audio_hash);
            a.fp_id = std::move(it->second.fp_id);
        }
        out.push_back(std::move(a));
    }
    return out;
}

namespace {

template <class T>
std::string sorted_list(const std::vector<T>& items) {
    sorted_json list = sorted_json::array();
    for (const auto& item : items) {
        json ordered = item;
        list.push_back(sorted_json(ordered));
    }
    return list.dump(-1, ' ', false, sorted_json::error_handler_t::replace);
}

std::vector<library::LibraryTrack> select_tracks(library::LibraryDatabase& db, std::string_view query) {
    const auto q = peer_api_query_value(query, "q");
    if (q && !trim_unicode(*q).empty()) return db.search_tracks(trim_unicode(*q));
    if (auto album = peer_api_query_value(query, "album"))
        return db.get_tracks_by_album(*album, peer_api_query_value(query, "album_artist"));
    if (auto artist = peer_api_query_value(query, "artist")) return db.get_tracks_by_artist(*artist);
    return db.get_all_tracks();
}

}  // namespace

void handle_library_request(const http::Request& req, const http::Exchange& ex, const PeerApiContext& ctx,
                            std::string_view path, std::string_view query) {
    using http::Status;
    const unsigned version = req.version();
    auto error = [&](Status status, std::string_view message) { ex.respond(peer_error_answer(version, status, message)); };
    auto ok = [&](std::string body) { ex.respond(peer_json_answer(version, Status::ok, std::move(body))); };

    if (!ctx.library_handle) return error(Status::service_unavailable, kLibraryUnavailableText);
    auto& db = *ctx.library_handle;
    constexpr std::string_view kPrefix = "/api/v2/library/";
    const auto route = path.substr(kPrefix.size());

    try {
        if (route == "artists") return ok(sorted_list(db.get_artists()));
        if (route == "albums") return ok(sorted_list(db.get_albums()));
        if (route == "tracks") return ok(peer_tracks_answer(peer_library_ratings(ctx.stats_handle.get(), select_tracks(db, query))));
    } catch (const std::exception& e) {
        return error(Status::internal_server_error, e.what());
    }
    if (route != "file" && route != "meta" && route != "cover") return error(Status::not_found, "not found");

    // Exactly a library path: no other letter case, no other spelling of it.
    const auto asked = peer_api_query_value(query, "path");
    const auto stored = asked ? db.has_track(*asked) : std::nullopt;
    if (!stored || *stored != *asked) return error(Status::not_found, kNotInLibraryText);

    if (route == "file") {
        if (auto served = server::serve_file_range(req, ex, *asked, server::log_request_error); !served) {
            server::log_request_error(served.error());
            ex.respond(http::Response{Status::internal_server_error, version});
        }
        return;
    }
    if (route == "meta") {
        auto meta = audio::get_metadata(*asked);
        if (!meta) return error(Status::internal_server_error, meta.error());
        sorted_json j;
        to_json(j, meta.value());
        return ok(j.dump(-1, ' ', false, sorted_json::error_handler_t::replace));
    }
    auto cover = audio::find_cover_art(*asked);
    if (!cover) return error(Status::internal_server_error, cover.error());
    if (!cover.value()) return ok("null");
    sorted_json j;
    to_json(j, *cover.value());
    ok(j.dump());
}

}  // namespace mavelin::peers
