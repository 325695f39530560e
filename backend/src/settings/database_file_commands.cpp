// The statistics database as a file: export, staged import, a new database folder, and the
// restart that lets the last two take effect. Every answer but success is German text.
#include <memory>
#include <string>

#include "ipc/command_registry.hpp"
#include "ipc/restart_request.hpp"
#include "platform/folders.hpp"
#include "settings/database_transfer.hpp"
#include "settings/db_dir.hpp"
#include "stats/stats_database.hpp"

namespace mavelin {

using settings::SharedDbDir;

/// Writes a consistent, compacted copy of stats.db to `targetPath` (an absolute path; an
/// earlier file there is replaced once the copy is whole). Every statistics command waits
/// for it. Fails with "Ungültiges Exportziel: „…“ — …" for a target that is not absolute
/// or names one of the live database files, "Zielordner konnte nicht erstellt werden: …",
/// "DB-Lock vergiftet", "WAL-Checkpoint fehlgeschlagen: …", "VACUUM INTO fehlgeschlagen: …"
/// or "Export fehlgeschlagen: …".
[[mavelin::command]]
auto export_database(PathArgument target_path, stats::StatsDatabase& statsDb, SharedDbDir& dbDir) -> Result<void> {
    return settings::export_database(statsDb, dbDir.path, target_path);
}
MAVELIN_REGISTER_COMMAND(export_database, "targetPath", "statsDb", "dbDir");

/// Checks a statistics database file and stages it to replace stats.db at the next start;
/// a later import replaces a staged one, a failed one leaves it. Fails with "Quelle ist
/// keine Datei: …", "Quelle konnte nicht geöffnet werden: …", "Quelle ist leer oder
/// beschädigt: …", "Datei ist keine SQLite-Datenbank.", "Kopieren fehlgeschlagen: …",
/// "Backup ist beschädigt (quick_check: …)" or "Datei ist keine Statistik-Datenbank
/// (Tabelle track_stats fehlt).".
[[mavelin::command]]
auto import_database(PathArgument source_path, SharedDbDir& dbDir) -> Result<void> {
    return settings::import_database(source_path, dbDir.path);
}
MAVELIN_REGISTER_COMMAND(import_database, "sourcePath", "dbDir");

/// Uses the folder of `targetPath` (an absolute path; the file name is not used) as the
/// database folder from the next start on. Creates the folder, no database. Fails with
/// "Ungültiger Zielpfad", "Zielordner ist leer", "Zielordner konnte nicht erstellt
/// werden: …", "Im gewählten Ordner existiert bereits eine 'stats.db'. … (Pfad: …)",
/// "Zielordner ist nicht beschreibbar: …", "App-Data-Dir nicht verfügbar: …", "App-Data-Dir nicht erstellbar: …" or
/// "Override-Datei konnte nicht geschrieben werden: …"; while MAVELIN_DATA_DIR chooses the
/// folder, with "Der Datenordner ist über MAVELIN_DATA_DIR festgelegt (…); ein neuer Ordner
/// würde beim Neustart nicht verwendet.".
[[mavelin::command]]
auto create_new_database(PathArgument target_path) -> Result<void> {
    return settings::create_new_database(target_path, platform::app_roaming_dir(), settings::data_dir_override());
}
MAVELIN_REGISTER_COMMAND(create_new_database, "targetPath");

/// Ends the program through its exit path and starts it again in the same process, with
/// the same arguments and environment. Never answered.
[[mavelin::command]]
auto restart_app(ipc::RestartRequest& restart) -> Result<ipc::Unanswered> {
    restart.request();
    return ipc::Unanswered{};
}
MAVELIN_REGISTER_COMMAND(restart_app, "restart");

}  // namespace mavelin
