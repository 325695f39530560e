#include "integrations/metadata_edits.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <type_traits>
#include <utility>

#include "audio/metadata.hpp"
#include "audio/tag_file.hpp"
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

// The fields a logged tag write set; none when its record does not read.
std::optional<TagSnapshot> requested_fields(const stats::MetadataChange& c) {
    try {
        return parse_snapshot(c.new_value.value_or(""));
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Whether two writes may have set the same field. One whose record does not read may have
// set any; one that set none of the six may have written a release date, whose year shows.
bool share_fields(const std::optional<TagSnapshot>& a, const std::optional<TagSnapshot>& b) {
    if (!a || !b) return true;
    auto none = [](const TagSnapshot& s) {
        return !s.title && !s.artist && !s.album && !s.year && !s.track_number && !s.genre;
    };
    return (a->title && b->title) || (a->artist && b->artist) || (a->album && b->album) ||
           (a->year && (b->year || none(*b))) || (b->year && none(*a)) || (a->track_number && b->track_number) ||
           (a->genre && b->genre) || (none(*a) && none(*b));
}

struct Reverted {
    bool title, artist, album, year, track, genre;
};

Result<void> undo_tag(stats::StatsDatabase& db, const std::filesystem::path& data_folder,
                     const std::vector<std::string>& audio_extensions, const stats::MetadataChange& c) {
    // A file moved or deleted since (or the one its link led to) is no stranger to refuse: it
    // cannot be written, and the tag writer's own text says why.
    if (struct stat st {}; ::stat(c.path.c_str(), &st) != 0) {
        try {
            audio::open_tag_file(c.path);
        } catch (const Error& e) {
            return fail(e.what());
        }
    }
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
    // The requested snapshot says which fields the write set; an unreadable one says none,
    // and the whole old snapshot goes back as the only record of the write.
    const std::optional<TagSnapshot> requested = requested_fields(c);
    // A later write of the file that still stands and set one of this write's fields holds
    // that field now: this write's old value put back would take that edit with it, and
    // undoing the later one after would bring this one back. The newer change goes first.
    // A later write of other fields (the playing track's lookup writing its genre after the
    // user retitled it) is no reason to wait: each undo takes back only its own fields.
    try {
        for (const stats::MetadataChange& later : stats::tag_changes_of(db, c.path))
            if (later.id > c.id && !later.undone && share_fields(requested, requested_fields(later)))
                return fail(std::string(kChangedSinceText));
    } catch (const std::exception& e) {
        return fail(db_text(e));
    }
    // Only a field that still shows what the write put there is the write's to take back.
    // One another tagger set since is a newer change than this one, and one the write did
    // not ask for was never part of it: put back, either would lose that program's edit.
    const TagSnapshot now = requested ? read_tag_snapshot(c.path) : TagSnapshot{};
    const TagSnapshot left = requested ? shown_once_written(c.path, *requested) : TagSnapshot{};
    auto ours = [&](auto field) { return !requested || (((*requested).*field).has_value() && now.*field == left.*field); };
    const Reverted back{ours(&TagSnapshot::title), ours(&TagSnapshot::artist),       ours(&TagSnapshot::album),
                        ours(&TagSnapshot::year),  ours(&TagSnapshot::track_number), ours(&TagSnapshot::genre)};
    auto kept = [](bool reverted, const auto& value) { return reverted ? value : std::decay_t<decltype(value)>{}; };
    // A field the file lacked goes again only where the log says the write set it.
    const bool known = requested.has_value();
    const TagRemovals removals{known && back.title && !old.title, known && back.artist && !old.artist,
                               known && back.album && !old.album, known && back.year && !old.year,
                               known && back.track && !old.track_number, known && back.genre && !old.genre};
    const TagFields fields{kept(back.title, old.title), kept(back.artist, old.artist),
                           kept(back.album, old.album), kept(back.year, old.year),
                           kept(back.track, old.track_number), kept(back.genre, old.genre),
                           std::nullopt, old.items};
    if (auto w = write_file_tags(c.path, fields, removals); !w) return w;
    // The statistics name the track as the file now does, in every name the write set: the
    // old one where it went back, another tagger's where that program changed it since (the
    // write's own would stay there, undone); by its file name where the title went, with no
    // artist or album where those went.
    auto after = [&](auto field, bool reverted) -> std::pair<bool, std::optional<std::string>> {
        if (requested && !((*requested).*field).has_value()) return {false, std::nullopt};
        return {true, reverted ? old.*field : now.*field};
    };
    const auto [title_set, title] = after(&TagSnapshot::title, back.title);
    const auto [artist_set, artist] = after(&TagSnapshot::artist, back.artist);
    const auto [album_set, album] = after(&TagSnapshot::album, back.album);
    const std::optional<std::string> shown_title =
        title_set && !title ? audio::title_from_file_name(c.path) : title;
    ignoring_failure([&] { stats::update_track_titles(db, c.path, shown_title, artist, album); });
    ignoring_failure([&] { stats::clear_track_names(db, c.path, artist_set && !artist, album_set && !album); });
    return {};
}

Result<void> undo_rename(stats::StatsDatabase& db, const std::filesystem::path& data_folder,
                         const std::vector<std::string>& audio_extensions, const stats::MetadataChange& c) {
    if (!c.old_value || c.old_value->empty() || !c.new_value || c.new_value->empty())
        return fail("Rename-Eintrag unvollständig");
    const TagWriteHold hold(*c.new_value);
    // Moved or deleted since: the rename back has nothing to take, which is what the user
    // needs to hear, not that the name is no track of the library.
    if (struct stat st {}; ::lstat(c.new_value->c_str(), &st) != 0)
        return fail("Zurück-Umbenennen fehlgeschlagen: " + os_error_text(errno));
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
    // Marked as soon as the file and its statistics are back, before the library and the
    // lyrics follow: killed among them, the program would leave the entry open, and every
    // later undo of it would fail for want of a file under the new name.
    std::optional<std::string> unmarked;
    const auto mark = [&] {
        try {
            stats::mark_metadata_change_undone(db, c.id);
        } catch (const std::exception& e) {
            unmarked = db_text(e);
        }
    };
    if (auto moved = move_track_file(db, *c.new_value, *c.old_value, "Zurück-Umbenennen fehlgeschlagen: ", mark);
        !moved)
        return moved;
    if (unmarked) return fail(*unmarked);
    return {};
}

}  // namespace

Result<void> write_logged_tags(stats::StatsDatabase& db, const std::string& path, const TagFields& fields) {
    // A release date sets the year the file shows: logged as the write's year, it goes back
    // with the undo of that year. The year alone went back to what the write made of it, or,
    // for a date given without one, nothing did, while the undo said it was done.
    const TagSnapshot requested{fields.title, fields.artist,       fields.album,
                                year_once_written(fields), fields.track, fields.genre};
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
    // A rename's undo marks its entry itself, once the file has its old name again.
    if (change->op == "rename") return undo_rename(db, data_folder, audio_extensions, *change);
    Result<void> done = change->op == "tag" ? undo_tag(db, data_folder, audio_extensions, *change)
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
