#include "relocate/rated_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app_config/export_target.hpp"
#include "core/atomic_file.hpp"
#include "core/ascii.hpp"
#include "core/os_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "integrations/track_rename.hpp"
#include "library/folder_walk.hpp"
#include "platform/path_policy.hpp"
#include "relocate/moved_tracks.hpp"
#include "settings/db_files.hpp"
#include "stats/audio_hash.hpp"
#include "stats/top_lists.hpp"

namespace mavelin::relocate {

using namespace stats;

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 9> kAudioExtensions{"flac", "opus", "mp3", "wav", "m4a",
                                                           "ogg",  "aac",  "wma", "mp4"};
constexpr std::size_t kMissingListed = 200;

// The track's file is there to be copied: a folder or a pipe under its path is not, and
// copying from one would end the whole export.
bool file_there(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A copy on its way to `dest` is hidden under a name of its own, held while it is written,
// so that two exports into one folder at once (a second one started from the panel opened
// again) each write their own file and neither takes away or lands the other's half.
fs::path hidden(const fs::path& dest) { return dest.parent_path() / ("." + dest.filename().string()); }

std::string part_stem(const std::string& dest_name) { return std::string(replacement_stem("." + dest_name)); }

enum class Copied { now, already_there };

// A copy takes the track's name only once it is whole and on the disk: one ended by a
// crash, a pulled plug or a full stick leaves at most its hidden part file, which the next
// export into that folder removes, never a half that would pass for a copy it made. A file
// that took the name meanwhile (another export's copy) stays, and counts as there.
Result<Copied> copy_whole(const fs::path& from, const fs::path& dest) {
    // The copy keeps the source's permission bits as far as the target holds them; it
    // never sets them after, which FAT and exFAT sticks refuse for most modes.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0) {
        const int err = errno;
        if (in >= 0) ::close(in);
        return fail(os_error_text(err));
    }
    fs::path part;
    const int out = open_held_temporary(hidden(dest), st.st_mode & 0777, part);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return fail(os_error_text(err));
    }
    auto failed = settings::files::copy_bytes(in, out);
    ::close(in);
    if (!failed && ::fsync(out) != 0) failed = os_error_text(errno);
    bool taken = false;
    if (!failed) {
        // Renamed while still held, so that no other export's clean-up takes it on the way.
        try {
            platform::rename_no_replace(part, dest);
        } catch (const fs::filesystem_error& e) {
            std::error_code ec = e.code();
            std::error_code ignored;
            // A mount that can neither refuse to replace nor link (some FUSE file systems)
            // still renames: the name was free a moment ago.
            if (ec != std::errc::file_exists && !fs::exists(fs::symlink_status(dest, ignored))) {
                ec.clear();
                fs::rename(part, dest, ec);
            }
            if (ec == std::errc::file_exists) taken = true;
            else if (ec) failed = os_error_text(ec.value());
        }
    }
    if (failed || taken) ::unlink(part.c_str());
    ::close(out);
    if (failed) return fail(*failed);
    return taken ? Copied::already_there : Copied::now;
}

std::uint32_t count_audio_files(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return 0;
    std::uint32_t n = 0;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code sec;
        if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
        auto ext = file_extension_lower(it->path().filename().string());
        if (std::find(kAudioExtensions.begin(), kAudioExtensions.end(), ext) != kAudioExtensions.end()) ++n;
    }
    return n;
}

// The later of two last-played times wins; a time beats none; on a tie the first stays.
bool played_later(const TrackStatsRow& a, const TrackStatsRow& b) {
    if (!a.last_played) return false;
    return !b.last_played || *a.last_played > *b.last_played;
}

std::optional<std::string> stored_hash(StatsDatabase& db, const std::string& path) {
    try {
        return db.locked([&](Connection& c) -> std::optional<std::string> {
            auto st = c.prepare("SELECT audio_hash FROM track_stats WHERE path = ?1");
            st.bind(1, path);
            if (!st.step()) return std::nullopt;
            return st.opt_text(0);
        });
    } catch (const Error&) {
        return std::nullopt;
    }
}

// For files too short to hash: the same bytes.
bool same_content(const fs::path& a, const std::string& b) {
    std::error_code ea, eb;
    const auto size = fs::file_size(a, ea);
    if (ea || size != fs::file_size(b, eb) || eb) return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    return fa && fb &&
           std::equal(std::istreambuf_iterator<char>(fa), {}, std::istreambuf_iterator<char>(fb), {});
}

// "stem (n).ext" for the n-th file of one destination name. A stem that leaves no room
// for the number within one folder entry is shortened (at a character's start): a name
// too long to create would end the whole export.
std::string numbered_name(const std::string& name, int n) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) dot = name.size();
    std::string_view stem = std::string_view(name).substr(0, dot);
    const std::string_view ext = std::string_view(name).substr(dot);
    const std::string number = fmt::format(" ({})", n);
    if (number.size() + ext.size() < NAME_MAX) stem = utf8_prefix_bytes(stem, NAME_MAX - number.size() - ext.size());
    return fmt::format("{}{}{}", stem, number, ext);
}

// The name a track's file takes in the target. Memory sticks and cards are mostly FAT or
// exFAT, which refuse the characters Windows forbids in names, the control characters
// among them (a tab or line break a tag left in a file name): one track called "Why?.mp3"
// would end the whole export there. The name is the same on every target, so that a rerun
// looks for what the last run wrote.
std::string destination_name(const std::string& path) {
    std::string name = integrations::sanitize_file_name(fs::path(path).filename().string());
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20) c = '_';
    return name;
}

struct Destination {
    const TrackStatsRow* row;
    std::string folder;  // relative to the target: "" or "{n} Sterne"
    std::string name;
};

// One row per destination. Rows of one recording (same destination name and audio hash) are
// copies: the one played last goes. Different recordings that share a name all go: a
// recording already in the target under the name or one of its numbered forms keeps that
// file; the others take the free names in path order, the name itself first, then
// "stem (2).ext", …. A name that holds another recording is never given to one of them.
std::vector<Destination> destinations(StatsDatabase& db, const std::vector<const TrackStatsRow*>& present,
                                      bool organize, const fs::path& root) {
    // Names are told apart as FAT and exFAT tell them, without regard to case: there
    // "intro.mp3" is the file "Intro.mp3", and a second recording under it would be taken
    // for one already copied.
    std::map<std::string, std::vector<const TrackStatsRow*>> by_name;
    // The name as the row with the smallest path has it, whichever is rated higher.
    std::map<std::string, std::pair<std::string, std::string>> written;  // path, name
    std::vector<std::string> order;
    for (const auto* r : present) {
        auto name = destination_name(r->path);
        if (name.empty() || !is_valid_utf8(name)) continue;
        auto [it, inserted] = by_name.try_emplace(to_lower_unicode(name));
        if (inserted) order.push_back(it->first);
        it->second.push_back(r);
        auto [w, first] = written.try_emplace(it->first, r->path, name);
        if (!first && r->path < w->second.first) w->second = {r->path, name};
    }
    std::vector<Destination> out;
    std::set<std::pair<std::string, std::string>> taken;  // folder and folded name
    auto folder_of = [&](const TrackStatsRow* r) { return organize ? fmt::format("{} Sterne", r->rating) : ""; };
    for (const auto* r : present) {
        auto key = to_lower_unicode(destination_name(r->path));
        if (by_name.contains(key)) taken.emplace(folder_of(r), key);
    }
    for (const auto& key : order) {
        const auto& rows = by_name[key];
        const std::string& name = written[key].second;
        // Group the rows into recordings; a row without any hash is a recording of its own.
        // Recordings are named in the order of their smallest path, so that which copy
        // wins (the one played last) never changes the names a rerun looks for.
        struct Recording {
            std::optional<std::string> hash;
            const TrackStatsRow* winner;
            std::string first_path;
        };
        std::vector<Recording> winners;
        for (const auto* r : rows) {
            std::optional<std::string> hash;
            if (rows.size() > 1) {
                hash = stored_hash(db, r->path);
                if (!hash) hash = compute_audio_hash(r->path);
            }
            auto same = hash ? std::find_if(winners.begin(), winners.end(), [&](const auto& w) { return w.hash == hash; })
                             : winners.end();
            if (same == winners.end()) {
                winners.push_back({hash, r, r->path});
                continue;
            }
            if (played_later(*r, *same->winner)) same->winner = r;
            same->first_path = std::min(same->first_path, r->path);
        }
        std::stable_sort(winners.begin(), winners.end(),
                         [](const auto& a, const auto& b) { return a.first_path < b.first_path; });
        if (winners.size() == 1) {
            out.push_back({winners.front().winner, folder_of(winners.front().winner), name});
            continue;
        }
        std::map<std::string, std::vector<const Recording*>> by_folder;
        std::vector<std::string> folders;
        for (const auto& w : winners) {
            auto [it, inserted] = by_folder.try_emplace(folder_of(w.winner));
            if (inserted) folders.push_back(it->first);
            it->second.push_back(&w);
        }
        for (const auto& folder : folders) {
            // Which recording each file under the name already is: a rerun, or a recording
            // rated since whose path sorts first, must not be given the file of another.
            std::vector<const Recording*> pending = by_folder[folder];
            std::vector<std::string> free;
            for (int n = 1; !pending.empty() && free.size() < pending.size(); ++n) {
                const std::string candidate = n == 1 ? name : numbered_name(name, n);
                if (n > 1 && taken.contains({folder, to_lower_unicode(candidate)})) continue;
                const fs::path at = (folder.empty() ? root : root / folder) / candidate;
                std::error_code ec;
                if (!fs::exists(fs::symlink_status(at, ec))) {
                    free.push_back(candidate);
                    continue;
                }
                const auto held = compute_audio_hash(at.string());
                const auto same = std::find_if(pending.begin(), pending.end(), [&](const Recording* r) {
                    return held && r->hash ? r->hash == held : same_content(at, r->winner->path);
                });
                if (same == pending.end()) continue;
                out.push_back({(*same)->winner, folder, candidate});
                taken.emplace(folder, to_lower_unicode(candidate));
                pending.erase(same);
            }
            for (std::size_t i = 0; i < pending.size(); ++i) {
                out.push_back({pending[i]->winner, folder, free[i]});
                taken.emplace(folder, to_lower_unicode(free[i]));
            }
        }
    }
    return out;
}

}  // namespace

Result<RatedExportResult> export_rated_tracks(StatsDatabase& stats, library::LibraryDatabase& library, App& app,
                                              const std::filesystem::path& data_folder, const std::string& target,
                                              std::optional<std::uint8_t> exact_rating, bool organize_by_rating) {
    if (auto ok = check_write_target(target, data_folder); !ok) return fail(ok.error());
    auto selected = worded("Failed to get tracks: ", [&] {
        auto rows = tracks_with_min_rating(stats, exact_rating.value_or(1), UINT32_MAX);
        if (exact_rating) std::erase_if(rows, [&](const TrackStatsRow& r) { return r.rating != *exact_rating; });
        return rows;
    });
    if (!selected) return fail(selected.error());
    auto rows = std::move(selected.value());
    if (rows.empty()) return fail("Keine bewerteten Tracks gefunden.");
    std::erase_if(rows, [](const TrackStatsRow& r) { return !platform::is_local_path(r.path); });

    RatedExportResult result;
    std::set<std::string> suggestions;
    if (std::any_of(rows.begin(), rows.end(), [](const TrackStatsRow& r) { return !file_there(r.path); })) {
        try {
            auto found = find_moved_tracks(stats, library);
            auto pairs = auto_relink_moved(found.found, stats, app);
            result.relinked = static_cast<std::uint32_t>(pairs.size());
            for (const auto& m : found.found)
                if (m.method != "hash") suggestions.insert(m.old_path);
            std::map<std::string, std::string> moved;
            for (const auto& p : pairs) moved.emplace(p.old_path, p.new_path);
            for (auto& r : rows)
                if (auto it = moved.find(r.path); it != moved.end()) r.path = it->second;
        } catch (const Error&) {
            // The search is a help; without it the export goes on as if nothing had moved.
        }
    }

    std::vector<const TrackStatsRow*> present;
    for (const auto& r : rows) {
        if (file_there(r.path)) {
            present.push_back(&r);
            continue;
        }
        ++result.missing_count;
        if (suggestions.contains(r.path)) ++result.suggested;
        if (result.missing.size() < kMissingListed)
            result.missing.push_back(r.artist && !r.artist->empty() && r.title && !r.title->empty()
                                         ? fmt::format("{} — {}", *r.artist, *r.title)
                                         : r.path);
    }
    const fs::path root(target);
    auto plan = destinations(stats, present, organize_by_rating, root);

    result.pre_existing = count_audio_files(root);
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec || !fs::is_directory(root)) return fail("Failed to create folder: " + os_error_text(ec ? ec.value() : ENOTDIR));
    std::set<fs::path> swept;
    for (const auto& d : plan) {
        fs::path folder = d.folder.empty() ? root : root / d.folder;
        fs::create_directories(folder, ec);
        if (ec) return fail("Failed to create subfolder: " + os_error_text(ec.value()));
        if (swept.insert(folder).second) {
            // What an export ended midway left here; one still running holds its own.
            std::set<std::string> stems;
            for (const auto& other : plan)
                if (other.folder == d.folder) stems.insert(part_stem(other.name));
            remove_stale_replacements(folder, [&](std::string_view stem) { return stems.contains(std::string(stem)); });
        }
        fs::path dest = folder / d.name;
        if (fs::exists(fs::symlink_status(dest, ec))) {
            ++result.total;
            continue;
        }
        auto copied = copy_whole(d.row->path, dest);
        if (!copied) return fail(fmt::format("Failed to copy {}: {}", d.row->path, copied.error()));
        ++result.total;
        if (copied.value() == Copied::now) ++result.newly_copied;
    }
    return result;
}

}  // namespace mavelin::relocate
