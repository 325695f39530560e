#pragma once
// The release metadata of one track as the online enrichment finds it (Discogs,
// MusicBrainz) and as the store caches it. Every field is optional: a source fills what it
// knows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mavelin::stats {

struct EnrichedMetadata {
    std::optional<std::vector<std::string>> genres;
    std::optional<std::vector<std::string>> styles;
    std::optional<std::string> label;
    std::optional<std::string> catalog_number;
    std::optional<std::uint32_t> year;
    std::optional<std::string> country;
    std::optional<std::string> release_title;
    std::optional<std::string> release_date;
    std::optional<std::string> format;
    std::optional<std::string> format_details;
    std::optional<std::uint32_t> discogs_have;
    std::optional<std::uint32_t> discogs_want;
    std::optional<double> discogs_rating;
    std::optional<std::uint32_t> discogs_rating_count;
    std::optional<std::vector<std::string>> producers;
    std::optional<std::vector<std::string>> writers;
    std::optional<std::string> recorded_at;
    std::optional<std::string> cover_image_url;
    std::optional<std::string> thumb_url;
    std::optional<std::vector<std::string>> youtube_urls;
    std::optional<std::uint64_t> discogs_release_id;
    std::optional<std::uint64_t> discogs_artist_id;
    std::optional<std::string> discogs_url;
    std::optional<std::string> musicbrainz_url;
    std::optional<std::vector<std::string>> tags;
};
MAVELIN_RECORD(EnrichedMetadata, genres, styles, label, catalog_number, year, country, release_title, release_date,
               format, format_details, discogs_have, discogs_want, discogs_rating, discogs_rating_count, producers,
               writers, recorded_at, cover_image_url, thumb_url, youtube_urls, discogs_release_id, discogs_artist_id,
               discogs_url, musicbrainz_url, tags)

// True when no source filled any field: the lookup found nothing (or could not ask).
inline bool found_nothing(const EnrichedMetadata& m) {
    const json record = m;
    for (const auto& value : record)
        if (!value.is_null()) return false;
    return true;
}

}  // namespace mavelin::stats
