#pragma once
// The user's explicit judgements: star ratings (0..5, 0 = unrated) and free tags, both
// passed on to the sync store, and where a track stands among the played ones.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "stats/stats_database.hpp"

namespace mavelin::stats {

// Stores min(rating, 5) on the exact path and on every row sharing its audio hash.
// Throws ("Database lock poisoned" or the SQLite error).
void set_rating(StatsDatabase& db, const std::string& path, std::uint8_t rating);
// The same on a connection the caller holds locked (and may hold inside a transaction).
void set_rating_on(Connection& conn, const std::string& path, std::uint8_t rating);

// Adds (reviving a tombstone) or removes (tombstone, then delete) a tag under the
// resolved path. Throws; a poisoned lock reads "lock".
void set_track_tag(StatsDatabase& db, const std::string& path, const std::string& tag, bool add);

// A paired device's rating request: ensure the row, then rate. Returns path and rating.
std::pair<std::string, std::uint8_t> rate_track(StatsDatabase& db, const std::string& path, std::uint8_t rating);

// (rank, total) among played tracks, or none when unplayed or nothing was played.
std::optional<std::pair<std::uint32_t, std::uint32_t>> track_rank(StatsDatabase& db, const std::string& path);

}  // namespace mavelin::stats
