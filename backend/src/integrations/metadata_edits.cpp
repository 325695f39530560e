#include "integrations/metadata_edits.hpp"

#include <cerrno>
#include <filesystem>

#include "audio/metadata.hpp"
#include "core/os_error.hpp"
#include "integrations/track_rename.hpp"
#include "platform/path_policy.hpp"
#include "stats/metadata_changes.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::integrations {

namespace {

template <class F>
void ignoring_failure(F&& f) noexcept {
    try {
        f();
    } catch (const std::exception&) {
    }
}

std::string db_text(const std::exception& e) { return std::string("DB: ") + e.what(); }

Result<void> undo_tag(stats::StatsDatabase& db, const std::filesystem::path& data_folder,
                     const std::vector<std::string>& audio_extensions, const stats::MetadataChange& c) {
    // As for a rename: the log may come from an imported file, and its entry is no proof
    // that the path is a track of this library. A file of the playlist kept here is the
    // user's too: the tag dialog edits such files, and an imported store brings no playlist.
    if (auto ok = check_track_rename(db, data_folder, audio_extensions, c.path, c.path, in_saved_playlist(data_folder));
        !ok)
        return ok;
    TagSnapshot old;
    try {
        old = parse_snapshot(c.old_value.value_or(""));
    } catch (const Error& e) {
        return fail(std::string("Snapshot defekt: ") + e.what());
    }
    // The requested snapshot says which fields the write added; an unreadable one adds none.
    TagSnapshot requested;
    try {
        requested = parse_snapshot(c.new_value.value_or(""));
    } catch (const Error&) {
    }
    // The old snapshot is the whole file as it was before this write: put back over a later
    // write of the file, it would take that edit with it, and undoing the later one after
    // would bring this one back. The newer change goes first.
    try {
        if (stats::later_tag_change_stands(db, c.id, c.path)) return fail(std::string(kChangedSinceText));
    } catch (const std::exception& e) {
        return fail(db_text(e));
    }
    const TagRemovals removals{!old.title && requested.title,   !old.artist && requested.artist,
                               !old.album && requested.album,   !old.year && requested.year,
                               !old.track_number && requested.track_number, !old.genre && requested.genre};
    const TagFields fields{old.title, old.artist, old.album,   old.year,
                           old.track_number, old.genre, std::nullopt, old.items};
    if (auto w = write_file_tags(c.path, fields, removals); !w) return w;
    // The statistics name the track as the file now does: by its file name where the title
    // went, with no artist or album where those went.
    const std::optional<std::string> title = removals.title ? audio::title_from_file_name(c.path) : old.title;
    ignoring_failure([&] { stats::update_track_titles(db, c.path, title, old.artist, old.album); });
    ignoring_failure([&] { stats::clear_track_names(db, c.path, removals.artist, removals.album); });
    return {};
}

Result<void> undo_rename(stats::StatsDatabase& db, const std::filesystem::path& data_folder,
                         const std::vector<std::string>& audio_extensions, const stats::MetadataChange& c) {
    if (!c.old_value || c.old_value->empty() || !c.new_value || c.new_value->empty())
        return fail("Rename-Eintrag unvollständig");
    const TagWriteHold hold(*c.new_value);
    // The log may come from an imported file: its entry is no proof that a track was renamed.
    // A file of the playlist is renamed like a track (rename_track_to), and back alike.
    if (auto ok = check_track_rename(db, data_folder, audio_extensions, *c.new_value, *c.old_value,
                                     in_saved_playlist(data_folder));
        !ok)
        return ok;
    // The entry's path follows its file through every later rename and relink; its new name
    // does not. When the two part, the file went on elsewhere, and what now bears that name
    // (another track renamed to it since) is not the file this entry renamed.
    if (!platform::same_path(c.path, *c.new_value))
        return fail("Zurück-Umbenennen fehlgeschlagen: " + os_error_text(ENOENT));
    return move_track_file(db, *c.new_value, *c.old_value, "Zurück-Umbenennen fehlgeschlagen: ");
}

}  // namespace

Result<void> write_logged_tags(stats::StatsDatabase& db, const std::string& path, const TagFields& fields) {
    const TagSnapshot requested{fields.title, fields.artist, fields.album, fields.year, fields.track, fields.genre};
    return write_file_tags(path, fields, {}, [&](const TagSnapshot& before) {
        ignoring_failure([&] { stats::update_track_titles(db, path, fields.title, fields.artist, fields.album); });
        ignoring_failure(
            [&] { stats::log_metadata_change(db, "tag", path, snapshot_text(before), snapshot_text(requested)); });
    });
}

Result<void> undo_metadata_change(stats::StatsDatabase& db, const std::filesystem::path& data_folder,
                                  const std::vector<std::string>& audio_extensions, std::int64_t id) {
    std::optional<stats::MetadataChange> change;
    try {
        change = stats::metadata_change_by_id(db, id);
    } catch (const std::exception& e) {
        return fail(db_text(e));
    }
    if (!change) return fail("Änderung nicht gefunden");
    Result<void> done = change->op == "tag"      ? undo_tag(db, data_folder, audio_extensions, *change)
                        : change->op == "rename" ? undo_rename(db, data_folder, audio_extensions, *change)
                                                 : Result<void>(fail("Diese Änderung lässt sich (noch) nicht rückgängig machen"));
    if (!done) return done;
    try {
        stats::mark_metadata_change_undone(db, id);
    } catch (const std::exception& e) {
        return fail(db_text(e));
    }
    return {};
}

}  // namespace mavelin::integrations
