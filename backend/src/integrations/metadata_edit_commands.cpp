// Tag writing with its change log, the undo of a logged change, and renaming track files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/text.hpp"
#include "integrations/metadata_edits.hpp"
#include "integrations/musicbrainz.hpp"
#include "integrations/tag_writer.hpp"
#include "integrations/track_rename.hpp"
#include "ipc/command_registry.hpp"
#include "library/audio_extensions.hpp"
#include "settings/db_dir.hpp"
#include "settings/settings_database.hpp"

namespace mavelin {

/// Writes the given tags into the file's primary tag (absent ones stay as they are; the
/// release date only when not blank), mirrors title, artist and album into the
/// statistics and logs a "tag" change. Fails with the tag writer's text ("Failed to open
/// file: ...", "Failed to read file: ...", "Failed to get tag", "Failed to write tags: ...").
[[mavelin::command]]
auto write_track_metadata(PathArgument path, std::optional<std::string> title, std::optional<std::string> artist,
                          std::optional<std::string> album, std::optional<std::uint32_t> year,
                          std::optional<std::uint32_t> trackNumber, std::optional<std::string> genre,
                          std::optional<std::string> releaseDate, stats::StatsDatabase& statsDb) -> Result<void> {
    return integrations::write_logged_tags(statsDb, path,
                                           {std::move(title), std::move(artist), std::move(album), year, trackNumber,
                                            std::move(genre), std::move(releaseDate)});
}
MAVELIN_REGISTER_COMMAND(write_track_metadata, "path", "title", "artist", "album", "year", "trackNumber", "genre",
                         "releaseDate", "statsDb");

/// Reverts one logged change and marks it undone. Fails with "DB: ...", "Änderung nicht
/// gefunden", "Snapshot defekt: ...", "Rename-Eintrag unvollständig", "Zurück-Umbenennen
/// fehlgeschlagen: ...", "Diese Änderung lässt sich (noch) nicht rückgängig machen", "Die
/// Datei wurde danach noch einmal geändert — zuerst die neuere Änderung rückgängig
/// machen." (a later tag write of the file that set one of its fields stands), the tag writer's text, or the texts
/// of a rename that may not happen (see rename_track_to).
[[mavelin::command]]
auto undo_metadata_change(std::int64_t id, stats::StatsDatabase& statsDb, settings::SharedDbDir& dbDir,
                          settings::SettingsDatabase& settingsDb) -> Result<void> {
    return integrations::undo_metadata_change(statsDb, dbDir.path, library::accepted_audio_extensions(settingsDb), id);
}
MAVELIN_REGISTER_COMMAND(undo_metadata_change, "id", "statsDb", "dbDir", "settingsDb");

/// Renames the file to `newStem` plus its extension in the same folder; answers the new
/// path (the old one when nothing changes). Fails with "Datei nicht gefunden — vermutlich
/// verschoben oder bereits umbenannt.", "Neuer Name ist leer.", "Übergeordneter Ordner
/// nicht ermittelbar", "Datei existiert bereits: <name>", "Der Name gehört noch zu
/// Bewertungen und Wiedergaben einer verschobenen oder gelöschten Datei: <name>" (the
/// statistics keep a gone file's history under it), "Umbenennen fehlgeschlagen: ...",
/// the own-file text for a file or folder of the program itself (or a folder holding one),
/// or the not-a-track text for anything but a regular audio file the library, the
/// statistics or the saved playlist hold.
[[mavelin::command]]
auto rename_track_to(PathArgument path, PathArgument newStem, stats::StatsDatabase& statsDb,
                     settings::SharedDbDir& dbDir, settings::SettingsDatabase& settingsDb) -> Result<std::string> {
    return integrations::rename_track_to(statsDb, dbDir.path, library::accepted_audio_extensions(settingsDb), path,
                                         newStem);
}
MAVELIN_REGISTER_COMMAND(rename_track_to, "path", "newStem", "statsDb", "dbDir", "settingsDb");

/// Renames the file to "<artist> - <title>" plus its extension; the
/// answers of rename_track_to.
[[mavelin::command]]
auto rename_track_file(PathArgument path, std::string artist, std::string title, stats::StatsDatabase& statsDb,
                       settings::SharedDbDir& dbDir, settings::SettingsDatabase& settingsDb) -> Result<std::string> {
    return integrations::rename_track_file(statsDb, dbDir.path, library::accepted_audio_extensions(settingsDb), path,
                                           artist, title);
}
MAVELIN_REGISTER_COMMAND(rename_track_file, "path", "artist", "title", "statsDb", "dbDir", "settingsDb");

/// Identifies the file through a MusicBrainz recording search (its tags, then its file
/// name) and answers the first match; with `writeToFile` the match's fields are written
/// (an empty text leaves the file's own; tags saved during the lookup are kept) and
/// logged as write_track_metadata does. Fails with "Track konnte nicht identifiziert
/// werden", "Keine Ergebnisse gefunden", the busy or the no-connection text of MusicBrainz,
/// or the tag writer's text when the write fails.
[[mavelin::command]]
auto auto_identify_and_tag(PathArgument path, bool writeToFile, stats::StatsDatabase& statsDb)
    -> Result<integrations::IdentifyMatch> {
    // The lookup takes seconds (the service's rate, a second search on the file name): tags
    // saved meanwhile (in the tag editor, by another tagger) are newer than what it finds
    // from the ones it read, and are not written over.
    const std::string tags_before =
        writeToFile ? integrations::snapshot_text(integrations::read_tag_snapshot(path)) : std::string();
    auto found = integrations::identify_track(path);
    if (!found) return fail(found.error());
    if (found.value().empty()) return fail("Keine Ergebnisse gefunden");
    integrations::IdentifyMatch best = found.value().front();
    // A file gone meanwhile (renamed, moved) is no newer edit: the write says it failed.
    std::error_code gone;
    if (writeToFile && (integrations::snapshot_text(integrations::read_tag_snapshot(path)) == tags_before ||
                        !std::filesystem::exists(std::filesystem::path(path), gone))) {
        // A match may name a field with an empty text (a recording credited to no one): the
        // file keeps its own then, where the empty text would take it out.
        auto named = [](const std::optional<std::string>& s) {
            return s && !trim_unicode(*s).empty() ? s : std::nullopt;
        };
        const integrations::TagFields fields{named(best.title), named(best.artist), named(best.album), best.year,
                                             best.track_number, named(best.genre), std::nullopt};
        // Identified again, the file already says it: a rewrite would copy it for nothing and
        // log a change that stands in the way of undoing the user's edit before it.
        if (!integrations::tags_already_hold(path, fields))
            if (auto w = integrations::write_logged_tags(statsDb, path, fields); !w) return fail(w.error());
    }
    return best;
}
MAVELIN_REGISTER_COMMAND(auto_identify_and_tag, "path", "writeToFile", "statsDb");

}  // namespace mavelin
