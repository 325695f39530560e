#include "cli_main.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "commands.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/private_files.hpp"
#include "platform/folders.hpp"
#include "settings/db_dir.hpp"
#include "settings/db_guard.hpp"

namespace mavelin::cli {

namespace {

// Line 23 names this platform's roaming folder, where the desktop program keeps its data.
constexpr std::string_view kHelp =
    "Mavelin CLI 4.0 — headless mode\n"
    "\n"
    "    stats                    Globale Hörstatistik\n"
    "    top [N]                  Top-N Tracks (Default 20)\n"
    "    recent [N]               Zuletzt gespielte Tracks (Default 20)\n"
    "    list artists [--limit N] Künstler listen\n"
    "    list albums <artist>     Alben eines Künstlers\n"
    "    list tracks <album>      Tracks eines Albums\n"
    "    search <query>           Volltextsuche in der Bibliothek\n"
    "    play <path>              Datei abspielen (blockierend, Ctrl-C zum Beenden)\n"
    "    report                   Generiert HTML-Report, öffnet nicht\n"
    "    eval-recs [Optionen]     Misst die „Für Dich“-Empfehlungen offline (liest\n"
    "                             nur eine Kopie der stats.db, ändert nichts):\n"
    "                               --db <pfad>            andere stats.db (Default: die der App)\n"
    "                               --folds N              Durchgänge (Default 5)\n"
    "                               --mode kalt|warm       kalt: versteckte Lieblingstitel wie nie\n"
    "                                                      gehört; warm: nur Sterne versteckt\n"
    "                               --gewichte standard|gelernt   (gelernt verfälscht: trainiert\n"
    "                                                      auf allen Bewertungen)\n"
    "                               --seed N               Aufteilung reproduzieren\n"
    "    help                     Diese Hilfe\n"
    "\n";

void print_help() {
    std::string text(kHelp);
    text += "Gemeinsam genutzte Datenbank: identisch mit GUI (Linux: $XDG_CONFIG_HOME/";
    text += platform::kAppId;
    text += ").";
    out_line(text);
}

Result<void> dispatch(const Args& args) {
    const std::string& word = args.front();
    if (word == "stats") return run_stats_command(args);
    if (word == "top") return run_top_command(args);
    if (word == "recent") return run_recent_command(args);
    if (word == "list") return run_list_command(args);
    if (word == "search") return run_search_command(args);
    if (word == "play") return run_play_command(args);
    if (word == "report") return run_report_command(args);
    if (word == "eval-recs") return run_eval_command(args);
    return fail("unbekannter Befehl '" + word + "'. Siehe 'mavelin-cli help'.");
}

// The system's reason for the first line that did not reach standard output.
int g_output_errno = 0;

// Lines that never reached their file (a full disk, a device that refuses them) make the
// run a failure: a script must not take a cut-off listing for the whole one.
std::optional<std::string> unwritten_output() {
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    const int err = g_output_errno ? g_output_errno : errno;
    if (flushed && !std::ferror(stdout)) return std::nullopt;
    // A reader that closed its end ("| head -1") took what it wanted and is not misled by
    // what it did not read: the command ends quietly, as it would by SIGPIPE where that
    // signal is not ignored.
    if (err == EPIPE) return std::nullopt;
    return "Ausgabe nicht geschrieben: " + (err ? os_error_text(err) : std::string("Schreibfehler"));
}

int finish(Result<void> outcome) {
    if (outcome)
        if (auto unwritten = unwritten_output()) outcome = fail(*unwritten);
    if (outcome) return 0;
    // Errors carry what the user typed and file names, which may hold a line break or a
    // terminal's escape sequence: the line shows them as one piece, as every log line does.
    log::error("Fehler: {}", outcome.error());
    return 1;
}

}  // namespace

void out_line(std::string_view line) {
    errno = 0;
    log::info_line(line);
    if (!g_output_errno && std::ferror(stdout)) g_output_errno = errno;
}

namespace {

// The desktop program's folder; without a home, one in the temporary folder. Every local
// user can write there, so that one is used only when it is this user's alone: one made
// by someone else first could redirect the stores anywhere, or hold them for others to
// read or replace. Nothing is made or read in a folder refused.
std::filesystem::path own_data_folder(bool used) {
    if (auto roaming = platform::app_roaming_dir()) return *roaming;
    const auto folder = platform::temp_dir() / std::string(platform::kAppId);
    if (!used) return folder;
    auto mode = own_folder_in_shared_place(folder);
    std::string refused;
    if (!mode) refused = mode.error();
    else if (mode.value() & (S_IWGRP | S_IWOTH))
        refused = "Ordner " + folder.string() + " ist auch für andere Benutzer beschreibbar";
    if (!refused.empty())
        throw Error(refused + "; ohne HOME und XDG_CONFIG_HOME bitte " + settings::kDataDirVariable + " setzen");
    return folder;
}

}  // namespace

std::filesystem::path cli_data_dir() {
    const auto override_dir = settings::data_dir_override();
    const auto resolved = settings::resolve_db_dir(own_data_folder(!override_dir), override_dir, false);
    // The stores are on a disk the redirect file names and that is not there (not mounted
    // yet, a share that is down). The desktop program says so and goes on in its own folder;
    // here a timer's listing would read zeros there, and its report write an empty page
    // beside them, with nothing but the exit status for a script to go by.
    if (resolved.redirect_missed)
        throw Error("Der gewählte Datenordner " + *resolved.redirect_missed + " ist nicht erreichbar");
    settings::announce_db_dir(resolved);
    const auto& folder = resolved.folder;
    // The console opens the same stores: another database's log must not reach them here
    // either. A running program's own log reads as ours and stays.
    (void)settings::set_aside_stray_logs(folder);
    return folder;
}

int cli_main(int argc, char** argv) {
    Args args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    if (args.empty() || args.front() == "help" || args.front() == "-h" || args.front() == "--help") {
        print_help();
        return finish({});
    }
    Result<void> outcome;
    try {
        outcome = dispatch(args);
    } catch (const std::exception& e) {
        // The stores report their failures as exceptions; the text is the same either way.
        outcome = fail(e.what());
    }
    return finish(std::move(outcome));
}

}  // namespace mavelin::cli
