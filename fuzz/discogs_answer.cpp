// Discogs and MusicBrainz answers come from the network: reading any JSON text as a
// search hit, a release detail and a recording search answer never crashes, and leaves a
// list field either absent or non-empty and no format details without a format.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "integrations/release_enrichment.hpp"

namespace {

void check_list(const std::optional<std::vector<std::string>>& list) {
    if (list && list->empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mavelin::integrations;
    auto j = mavelin::parse_lenient(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!j) return 0;
    EnrichedMetadata m;
    // The same text in each role, and as the first hit of a search answer.
    read_discogs_hit(*j, m);
    if (j->is_object() && j->contains("results") && (*j)["results"].is_array() && !(*j)["results"].empty())
        read_discogs_hit((*j)["results"].front(), m);
    read_discogs_release(*j, m);
    read_musicbrainz_enrichment(*j, m);
    for (const auto* list : {&m.genres, &m.styles, &m.producers, &m.writers, &m.youtube_urls, &m.tags})
        check_list(*list);
    if (m.format_details && !m.format) std::abort();
    if (m.discogs_url && m.discogs_url->find("/", m.discogs_url->find("://") + 3) == std::string::npos) std::abort();
    (void)mavelin::dump(mavelin::json(m));
    (void)normalize_artist_name(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
