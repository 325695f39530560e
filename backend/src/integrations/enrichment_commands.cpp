// The online release enrichment of one track, behind the user's consent setting.
#include <optional>
#include <string>

#include "integrations/release_enrichment.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/runtime.hpp"
#include "settings/settings_database.hpp"

namespace mavelin {

/// Looks the track up on Discogs and MusicBrainz, writes year, genres and release date
/// into the file when genres were found and `writeToFile` is not false (logged as a tag
/// write; a release found for the artist alone gives the genres only; a server's or
/// paired device's track, with no file here, is not written, nor tags saved during the
/// lookup, nor a genre or year the user set or took back with the undo), stores the record in the release cache under the path as the statistics keep
/// it (a web address without its credentials) and answers it. A track neither catalogue
/// knows answers a record of nulls. Fails with "Online-Metadaten sind ausgeschaltet."
/// unless "metadata.online_enrich" is exactly "true" (nothing is asked then), the tag
/// writer's text (the record is cached all the same), "Discogs-Cache konnte nicht
/// gespeichert werden: ...", or "Discogs-Anreicherung wurde abgebrochen: ..." when the
/// job broke off.
[[mavelin::command]]
auto enrich_and_apply(StoredPathArgument path, std::string artist, std::string title, std::optional<bool> writeToFile,
                      stats::StatsDatabase& statsDb, settings::SettingsDatabase& settingsDb)
    -> Result<stats::EnrichedMetadata> {
    if (settingsDb.get_or_none("metadata.online_enrich") != "true") return fail("Online-Metadaten sind ausgeschaltet.");
    const bool write = writeToFile.value_or(true);
    auto result = run_blocking(
        [&] { return integrations::enrich_and_apply_task(artist, title, path, write, statsDb); });
    if (!result) {
        const std::string& e = result.error();
        const std::string_view pool = kBlockingPoolFailure;
        if (e.rfind(pool, 0) == 0) return fail("Discogs-Anreicherung wurde abgebrochen: " + e.substr(pool.size()));
    }
    return result;
}
MAVELIN_REGISTER_COMMAND(enrich_and_apply, "path", "artist", "title", "writeToFile", "statsDb", "settingsDb");

}  // namespace mavelin
