#include "integrations/track_rename.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <vector>

#include <fmt/format.h>

#include "app_config/export_target.hpp"
#include "audio/metadata.hpp"
#include "audio/waveform.hpp"
#include "core/ascii.hpp"
#include "core/file_succession.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"
#include "integrations/tag_writer.hpp"
#include "library/library_handle.hpp"
#include "lyrics/lyrics.hpp"
#include "platform/path_policy.hpp"
#include "playlists/playlist_state.hpp"
#include "stats/metadata_changes.hpp"
#include "stats/path_rewrite.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::integrations {

namespace {

constexpr const char* kNotFound = "Datei nicht gefunden — vermutlich verschoben oder bereits umbenannt.";

// The extension of the last component: after its last dot, unless that dot starts it.
std::optional<std::string> extension_of(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

template <class F>
void ignoring_failure(F&& f) noexcept {
    try {
        f();
    } catch (const std::exception&) {
    }
}

// A rename (and its undo) clears whatever the statistics hold under the new name. With no
// file there, a rated or played row there is the history of a file that was moved or
// deleted outside the program (or one a failed rename left behind): the moved-files tool
// would find it again, and a rename onto it would wipe it.
bool holds_history_of_gone_file(stats::StatsDatabase& db, const std::string& path) {
    try {
        const auto row = stats::track_stats_for_path(db, path, false);
        return row && row->path == path && (row->rating > 0 || row->play_count > 0);
    } catch (const mavelin::Error&) {
        return false;
    }
}

Result<std::string> rename_to_name(stats::StatsDatabase& db, const std::filesystem::path& data_folder,
                                   const std::vector<std::string>& audio_extensions, const std::string& path,
                                   const std::string& file_name) {
    if (file_name.find('\0') != std::string::npos) return fail("Neuer Name enthält ein NUL-Zeichen.");
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return fail("Übergeordneter Ordner nicht ermittelbar");
    const std::string new_path = path.substr(0, slash + 1) + file_name;
    if (new_path == path) return path;
    const TagWriteHold hold(path);
    if (auto ok = check_track_rename(db, data_folder, audio_extensions, path, new_path, in_saved_playlist(data_folder));
        !ok)
        return fail(ok.error());
    struct stat st {};
    if (::lstat(new_path.c_str(), &st) == 0) return fail("Datei existiert bereits: " + file_name);
    // Logged before the library, the lyrics and the rest follow the file: killed among them,
    // the program leaves a rename the next start can still undo.
    auto log_rename = [&] { ignoring_failure([&] { stats::log_metadata_change(db, "rename", new_path, path, new_path); }); };
    if (auto moved = move_track_file(db, path, new_path, "Umbenennen fehlgeschlagen: ", log_rename); !moved)
        return fail(moved.error());
    return new_path;
}

// The ".lrc" the lyrics panel looks for beside a track: the track's name with its
// extension replaced, or with ".lrc" appended when it has none.
std::string lyrics_beside(const std::string& track) {
    const auto ext = extension_of(track);
    return (ext ? track.substr(0, track.size() - ext->size() - 1) : track) + ".lrc";
}

// The lyrics the user put beside the track are found by its name alone: left under the
// old one, they would be lost to it. Never onto an existing file; a failure leaves them.
void move_lyrics_beside(const std::string& from, const std::string& to) noexcept {
    try {
        const auto found = lyrics::lrc_sidecar_file(lyrics_beside(from));
        if (!found) return;
        // "Song.LRC" goes on as "Renamed.LRC": whatever wrote it may look for its own spelling.
        const std::string old_lrc = found->native();
        std::string new_lrc = lyrics_beside(to);
        new_lrc.replace(new_lrc.size() - 4, 4, old_lrc.substr(old_lrc.size() - 4));
        struct stat st {};
        if (old_lrc == new_lrc || ::lstat(old_lrc.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
        platform::rename_no_replace(old_lrc, new_lrc);
    } catch (const std::exception&) {
    }
}

// A play of a file without a title tag is recorded under the file's name: the statistics
// would go on showing the old name (the very junk a cleaning rename removed) until the
// next play. A title of the file's own, even one that was its old name, stays.
void retitle_by_new_name(stats::StatsDatabase& db, const std::string& from, const std::string& to) {
    const auto old_name = audio::title_from_file_name(from), new_name = audio::title_from_file_name(to);
    if (!old_name || !new_name || old_name == new_name) return;
    const auto row = stats::track_stats_for_path(db, to, false);
    if (!row || row->path != to || row->title != old_name) return;
    const auto read = audio::get_metadata(to);
    if (!read || read.value().title != new_name) return;
    stats::update_track_titles(db, to, new_name, std::nullopt, std::nullopt);
}

bool exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string sanitize_file_name(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
    return out;
}

std::string file_name_part(std::string_view text) { return std::string(trim_unicode(sanitize_file_name(text))); }

// A rename moves whatever the name stands for: only a track's own file may move, never a
// folder (one that holds the data folder would take the user's history with it) nor a
// file that is not known as a track; and renaming settings.db away would start the next
// run on empty settings.
Result<void> check_track_rename(stats::StatsDatabase& db, const std::filesystem::path& data_folder,
                                const std::vector<std::string>& audio_extensions, const std::string& from,
                                const std::string& to, const std::function<bool(const std::string&)>& also_known) {
    for (const std::string* p : {&from, &to})
        if (names_own_file(*p, data_folder) || holds_own_folder(*p, data_folder)) return fail(own_file_refusal(from));
    struct stat st {};
    const bool regular = ::stat(from.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const std::string ext = ascii_lower(extension_of(from).value_or(""));
    const bool audio = std::find(audio_extensions.begin(), audio_extensions.end(), ext) != audio_extensions.end();
    const auto library = library::library_db_handle();
    const bool known = (library && library->has_track(from)) || stats::has_track_row(db, from) ||
                       (also_known && also_known(from));
    if (!regular || !audio || !known) return fail(not_a_track_refusal(from));
    if (from != to && ::lstat(to.c_str(), &st) != 0 && holds_history_of_gone_file(db, to))
        return fail("Der Name gehört noch zu Bewertungen und Wiedergaben einer verschobenen oder gelöschten Datei: " +
                    std::filesystem::path(to).filename().string());
    return {};
}

// The tag dialog works on the playlist, whose files neither store may hold yet (added,
// not played): such a file is the user's track too.
std::function<bool(const std::string&)> in_saved_playlist(const std::filesystem::path& data_folder) {
    return [data_folder](const std::string& p) { return playlists::playlist_state_holds(data_folder, p); };
}

void announce_renamed_track(const std::string& from, const std::string& to) noexcept {
    try {
        struct stat st {};
        if (::lstat(to.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        // Named as a follower knows the file: by the path with every link resolved.
        const auto resolved = [](const std::string& p) {
            const std::filesystem::path name(p);
            return (std::filesystem::canonical(name.parent_path()) / name.filename()).string();
        };
        const FileIdentity id = identity_of(st);
        announce_file_succession({resolved(from), id, resolved(to), id});
    } catch (const std::exception&) {
    }
}

namespace {

// The seek bar's outline is cached by path; the sound under the new name is the same.
void keep_waveform_of_renamed_track(const std::string& from, const std::string& to) noexcept {
    struct stat st {};
    if (::stat(to.c_str(), &st) != 0) return;
    const auto cache = audio::waveform_cache_dir();
    if (!cache) return;
    if (const auto old_name = audio::waveform_cache_name(from, st))
        audio::keep_waveform_for_new_version(*cache, *old_name, to);
}

}  // namespace

void follow_renamed_track(stats::StatsDatabase& db, const std::string& from, const std::string& to,
                          std::optional<library::FileMark> before) noexcept {
    announce_renamed_track(from, to);
    keep_waveform_of_renamed_track(from, to);
    move_lyrics_beside(from, to);
    library::library_rename_hook(from, to, before);
    ignoring_failure([&] { retitle_by_new_name(db, from, to); });
}

Result<void> move_track_file(stats::StatsDatabase& db, const std::string& from, const std::string& to,
                             std::string_view failure, const std::function<void()>& moved) {
    const std::optional<library::FileMark> before = library::file_mark(from);
    try {
        platform::rename_no_replace(from, to);
    } catch (const std::filesystem::filesystem_error& e) {
        return fail(std::string(failure) + os_error_text(e.code().value()));
    }
    try {
        stats::rename_track_path(db, from, to);
    } catch (const mavelin::Error& e) {
        // Under its new name the track would start over at no plays and no rating, its
        // history left behind with the old name, while the answer said it was renamed.
        try {
            platform::rename_no_replace(to, from);
            return fail(std::string(failure) + e.what());
        } catch (const std::filesystem::filesystem_error&) {
            // The old name is taken meanwhile: the file stays where it went, and the
            // moved-files tool finds its history by its sound.
        }
    }
    if (moved) moved();
    follow_renamed_track(db, from, to, before);
    return {};
}

std::string not_a_track_refusal(std::string_view path) {
    return fmt::format("„{}“ ist keine bekannte Audiodatei — umbenannt werden nur Titel der Bibliothek.", path);
}

Result<std::string> rename_track_to(stats::StatsDatabase& db, const std::filesystem::path& data_folder,
                                    const std::vector<std::string>& audio_extensions, const std::string& path,
                                    std::string_view new_stem) {
    if (!exists(path)) return fail(kNotFound);
    std::string name = file_name_part(new_stem);
    if (name.empty()) return fail("Neuer Name ist leer.");
    if (auto ext = extension_of(path)) name += "." + *ext;
    return rename_to_name(db, data_folder, audio_extensions, path, name);
}

Result<std::string> rename_track_file(stats::StatsDatabase& db, const std::filesystem::path& data_folder,
                                      const std::vector<std::string>& audio_extensions, const std::string& path,
                                      std::string_view artist, std::string_view title) {
    if (!exists(path)) return fail(kNotFound);
    const std::string name =
        file_name_part(artist) + " - " + file_name_part(title) + "." + extension_of(path).value_or("mp3");
    return rename_to_name(db, data_folder, audio_extensions, path, name);
}

}  // namespace mavelin::integrations
