#include "playlists/playlist_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "app_config/export_target.hpp"
#include "core/ascii.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"

namespace mavelin::playlists {

namespace fs = std::filesystem;

namespace {

std::string without_line_breaks(std::string_view s) {
    std::string out(s);
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

// The number between "File" and "=": an unsigned 32-bit decimal with an optional "+";
// anything else sorts last.
std::uint32_t entry_number(std::string_view s) {
    constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return kLast;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return kLast;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > kLast) return kLast;
    }
    return static_cast<std::uint32_t>(v);
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::int64_t whole_seconds(double seconds) noexcept {
    if (std::isnan(seconds)) return 0;
    if (seconds >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (seconds <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(seconds);
}

std::vector<std::string> pls_lines(const std::vector<audio::TrackMetadata>& tracks) {
    std::vector<std::string> lines;
    lines.reserve(tracks.size() * 3 + 3);
    lines.push_back("[playlist]\n");
    std::size_t n = 0;
    for (const auto& t : tracks) {
        ++n;
        lines.push_back(fmt::format("File{}={}\n", n, t.path));
        lines.push_back(fmt::format("Title{}={}\n", n, t.title ? without_line_breaks(*t.title) : "Unknown Title"));
        if (t.duration) lines.push_back(fmt::format("Length{}={}\n", n, whole_seconds(*t.duration)));
    }
    lines.push_back(fmt::format("NumberOfEntries={}\n", tracks.size()));
    lines.push_back("Version=2\n");
    return lines;
}

Result<void> write_pls_file(const std::string& path, const std::vector<audio::TrackMetadata>& tracks) {
    // A line break in a path would add entries that are not in the playlist.
    for (const auto& t : tracks)
        if (t.path.find_first_of("\r\n") != std::string::npos)
            return fail("Failed to write file entry: line break in path: " + t.path);
    // Written beside and renamed over: a disk that fills up keeps the earlier playlist.
    auto file = replace_user_file(path);
    if (auto err = file.error()) return fail("Failed to create playlist file: " + *err);
    auto lines = pls_lines(tracks);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& l = lines[i];
        auto err = file.write(l);
        if (!err) continue;
        const char* what = i == 0                      ? "header"
                           : i + 1 == lines.size()     ? "version"
                           : i + 2 == lines.size()     ? "entry count"
                           : l.starts_with("File")     ? "file entry"
                           : l.starts_with("Title")    ? "title"
                                                       : "length";
        return fail(fmt::format("Failed to write {}: {}", what, *err));
    }
    if (auto err = file.commit()) return fail("Failed to write version: " + *err);
    return {};
}

std::string playlist_name(std::string_view playlist_path) {
    std::string name = fs::path(playlist_path).filename().string();
    if (name.empty() || !is_valid_utf8(name)) return "default";
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

void record_playlist_co_occurrence(stats::StatsDatabase& db, std::string_view playlist_path,
                                   const std::vector<std::string>& paths) noexcept {
    if (paths.size() < 2) return;
    try {
        const std::string name = playlist_name(playlist_path);
        const std::size_t n = std::min(paths.size(), kPairedPositions);
        // Announced (StatsDatabase::write): unannounced, a save while the background build of
        // the query structures ran polled for the lock up to the busy time-out, holding up the
        // save's answer and every statistics call, and the pairs were lost.
        db.write([&](stats::Connection& c) {
            const std::string now = now_rfc3339();
            auto st = c.prepare(
                "INSERT INTO playlist_co_occurrence (path_a, path_b, playlist_id, count, last_seen) "
                "VALUES (?1, ?2, ?3, 1, ?4) ON CONFLICT(path_a, path_b, playlist_id) "
                "DO UPDATE SET count = count + 1, last_seen = excluded.last_seen");
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = i + 1; j < n; ++j) {
                    const bool in_order = paths[i] <= paths[j];
                    st.reset();
                    st.bind(1, in_order ? paths[i] : paths[j]).bind(2, in_order ? paths[j] : paths[i]);
                    st.bind(3, name).bind(4, now);
                    st.run();
                }
            }
        });
    } catch (const Error&) {
        // The file is written; the pairs are a signal the next save gives again.
    }
}

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (ascii_lower(s[i]) != prefix[i]) return false;
    return true;
}

bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// What a "file:" URI names: its host (empty for this machine: none or "localhost") and its
// path, escapes decoded ("file:///a%20b", "file://localhost/a", "file:/a", "file://nas/music/a");
// nothing for another scheme or an escape that decodes to NUL.
struct FileUri {
    std::string host;
    std::string path;
};
std::optional<FileUri> file_uri(std::string_view entry) {
    if (!starts_with_nocase(entry, "file:")) return std::nullopt;
    std::string_view rest = entry.substr(5);
    std::string_view host;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        host = rest.substr(0, slash);
        if (host.size() == 9 && starts_with_nocase(host, "localhost")) host = {};
        rest.remove_prefix(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;
    std::string path = percent_decode(rest);
    if (path.find('\0') != std::string::npos) return std::nullopt;
    return FileUri{std::string(host), utf8_lossy(path)};
}

// Names as a disk that tells no capitals from small letters compares them, as a Windows
// playlist was written for (accented and other letters beyond ASCII too: "ÄRZTE" is
// "Ärzte" there), and with accents in one form, as a Mac writes "é" as "e" and a
// combining accent and copies to another disk often do not. A name that is not UTF-8 is
// folded in ASCII alone: read as text its bytes would become U+FFFD and match other such names.
std::string folded_name(std::string_view name) {
    if (!is_valid_utf8(name)) return ascii_lower(name);
    return fold_case_unicode(to_nfc(name));
}

// The names of the folders the entries of one playlist lead through, each folder read once:
// the entries of a stale playlist lead into the same folders thousands of times.
class FolderNames {
public:
    // The one entry of `folder` whose name folds as `name` does; nothing for none or several
    // (which of them the playlist meant is not known).
    std::optional<fs::path> match(const fs::path& folder, std::string_view name) {
        auto [at, fresh] = listed_.try_emplace(folder.string());
        auto& by_folded = at->second;
        if (fresh) {
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                std::string entry = it->path().filename().string();
                auto [same, first] = by_folded.try_emplace(folded_name(entry), entry);
                if (!first) same->second.reset();
            }
        }
        const auto found = by_folded.find(folded_name(name));
        if (found == by_folded.end() || !found->second) return std::nullopt;
        return folder / *found->second;
    }

private:
    // By folded name, the entry that folds so; none where several do.
    std::unordered_map<std::string, std::unordered_map<std::string, std::optional<std::string>>> listed_;
};

// The file `path` (absolute, lexically normal) names when each of its names that is not
// there as written is the one entry of its folder that matches it folded; nothing when one
// matches no entry or several.
std::optional<std::string> as_the_disk_spells(const fs::path& path, FolderNames& names) {
    fs::path at = path.root_path();
    if (at.empty()) return std::nullopt;
    for (const auto& part : path.relative_path()) {
        fs::path next = at / part;
        if (!exists_no_follow(next.string())) {
            auto match = names.match(at, part.string());
            if (!match) return std::nullopt;
            next = std::move(*match);
        }
        at = std::move(next);
    }
    return utf8_lossy(at.string());
}

// The file `rel` names below the playlist's folder or one above it, the nearest first: a
// name as written, at any of the folders, before one whose capitals differ.
std::optional<std::string> below_the_playlists_folders(std::string_view folder, std::string_view rel,
                                                       FolderNames& names) {
    if (folder.empty()) return std::nullopt;
    for (const bool exact : {true, false}) {
        for (fs::path at{std::string(folder)};; at = at.parent_path()) {
            const fs::path candidate = (at / std::string(rel)).lexically_normal();
            if (exact && exists_no_follow(candidate.string())) return utf8_lossy(candidate.string());
            if (!exact)
                if (auto found = as_the_disk_spells(candidate, names)) return found;
            if (at == at.parent_path()) break;
        }
    }
    return std::nullopt;
}

// The file `rel` (a path of another machine, "/"-separated, without its root) names below
// the playlist's folder or one above it: as it stands or, for a collection moved over
// with its playlists, without the folders that led to the music there ("Users/Bob/Music/
// A/01.mp3" in "~/Music/Playlists" is "~/Music/A/01.mp3"). The longest such rest goes
// first, and a file's name alone is never taken: it names many files of a collection.
std::optional<std::string> in_the_moved_collection(std::string_view folder, std::string_view rel, FolderNames& names) {
    if (auto found = below_the_playlists_folders(folder, rel, names)) return found;
    for (auto cut = rel.find('/'); cut != std::string_view::npos; cut = rel.find('/', cut + 1)) {
        const std::string_view tail = rel.substr(cut + 1);
        if (tail.empty() || tail.front() == '/') continue;
        if (tail.find('/') == std::string_view::npos) break;
        if (auto found = below_the_playlists_folders(folder, tail, names)) return found;
    }
    return std::nullopt;
}

// "E:\Music\x.mp3" or "\Music\x.mp3", as a Windows player writes a track of the drive its
// playlist is on: the same path below the playlist's folder or one above it, the nearest
// where it names a file. Here the drive is a folder somewhere above the playlist (a
// stick's mount point); which one is not known, and below a wrong one the path names
// nothing.
std::optional<std::string> on_the_playlists_drive(std::string_view folder, std::string_view entry, FolderNames& names) {
    std::string_view rest;
    const bool drive =
        entry.size() >= 3 && ascii_letter(entry[0]) && entry[1] == ':' && (entry[2] == '\\' || entry[2] == '/');
    if (drive)
        rest = entry.substr(3);
    else if (entry.size() >= 2 && entry[0] == '\\' && entry[1] != '\\')
        rest = entry.substr(1);
    if (rest.empty()) return std::nullopt;
    std::string slashed(rest);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    if (!drive) return below_the_playlists_folders(folder, slashed, names);
    return in_the_moved_collection(folder, slashed, names);
}

// "\\nas\music\Artist\01.mp3" or "file://nas/music/Artist/01.mp3", as a Windows player
// writes the tracks of a network share its playlist is on: here the share is mounted as a
// folder above the playlist's, so the path within the share (`share_path`,
// "\music\Artist\01.mp3" or "/music/Artist/01.mp3") without the share's name names the
// file below the nearest of those folders that has it.
std::optional<std::string> on_the_playlists_share(std::string_view folder, std::string_view share_path,
                                                  FolderNames& names) {
    const auto share_end = share_path.find_first_of("\\/", 1);
    if (share_end == std::string_view::npos || share_end + 1 == share_path.size()) return std::nullopt;
    std::string slashed(share_path.substr(share_end + 1));
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    return below_the_playlists_folders(folder, slashed, names);
}

// "/Music//Album/01.mp3" or "/Lists/../Music/01.mp3", as tools that join a folder and a
// name write them, as the plain path the library and the statistics know the file by: kept
// with its extra steps it would be a track of its own, with no rating and a second history.
// As written when the plain path names nothing, or another file than the system opens
// (".." out of a linked folder).
std::string plain_absolute(std::string path) {
    std::string plain = fs::path(path).lexically_normal().string();
    if (plain == path || !exists_no_follow(plain)) return path;
    std::error_code ec;
    if (exists_no_follow(path) && !fs::equivalent(path, plain, ec)) return path;
    return plain;
}

// A portable player, a phone or a card reader's software writes the tracks of its own
// storage from that storage's root ("/Music/Artist/01.mp3"); here the storage is a folder
// above the playlist's (a card's mount point), so an absolute path that names nothing
// here names the file below the nearest of those folders that has it, as does the path of
// a collection moved over from a Mac or another machine ("/Users/bob/Music/Artist/…").
// A path that begins with two slashes or more and names nothing here is a share's file as
// programs on Windows write it with slashes: "//nas/music/x.mp3", or as a URI
// "file:////nas/music/x.mp3" and "file://///nas/music/x.mp3".
std::string local_absolute(std::string_view folder, std::string path, FolderNames& names) {
    std::string plain = plain_absolute(std::move(path));
    if (exists_no_follow(plain)) return plain;
    if (plain.starts_with("//")) {
        const auto server = plain.find_first_not_of('/');
        const auto server_end = server == std::string::npos ? server : plain.find('/', server);
        if (server_end != std::string::npos)
            if (auto on_share = on_the_playlists_share(folder, std::string_view(plain).substr(server_end), names))
                return *on_share;
        return plain;
    }
    if (auto below = in_the_moved_collection(folder, std::string_view(plain).substr(1), names)) return *below;
    return plain;
}

std::string resolve_entry(std::string_view folder, std::string_view entry, FolderNames& names) {
    if (auto uri = file_uri(entry)) {
        // The share's file as a URI, as "\\nas\music\x.mp3" is as a path.
        if (!uri->host.empty()) return on_the_playlists_share(folder, uri->path, names).value_or(std::string(entry));
        // A player on Windows writes its tracks as "file:///E:/Music/x.mp3": a drive's path
        // in URI form, which names the stick's file just as "E:\Music\x.mp3" does.
        if (auto on_drive = on_the_playlists_drive(folder, std::string_view(uri->path).substr(1), names)) return *on_drive;
        return local_absolute(folder, std::move(uri->path), names);
    }
    if (entry.starts_with("\\\\"))
        if (const auto server_end = entry.find_first_of("\\/", 2); server_end != std::string_view::npos)
            if (auto on_share = on_the_playlists_share(folder, entry.substr(server_end), names)) return *on_share;
    if (auto path = on_the_playlists_drive(folder, entry, names)) return *path;
    if (entry.starts_with('/')) return local_absolute(folder, std::string(entry), names);
    const bool absolute = entry.starts_with("\\\\") || entry.find("://") != std::string_view::npos ||
                          (entry.size() >= 2 && ascii_letter(entry[0]) && entry[1] == ':');
    if (absolute || folder.empty()) return std::string(entry);
    auto joined_to_folder = [&](std::string_view rel) {
        std::string joined(folder);
        if (joined.back() != '/') joined += '/';
        joined += rel;
        // "../Album/x.mp3" names the file the library and the statistics hold as
        // "/…/Album/x.mp3"; kept with its dots it would be a track of its own.
        return utf8_lossy(fs::path(joined).lexically_normal().string());
    };
    // The file `rel` names, when there is one. Out of a linked folder ".." leads beside the
    // link's target, as the system opens it: "../Music/x.mp3" in "~/Playlists", linked to
    // "/media/stick/Lists", is "/media/stick/Music/x.mp3", which the text alone misses.
    auto existing = [&](std::string_view rel) -> std::optional<std::string> {
        std::string lexical = joined_to_folder(rel);
        if (exists_no_follow(lexical)) return lexical;
        if (rel.find("..") == std::string_view::npos) return std::nullopt;
        const fs::path raw = fs::path(std::string(folder)) / std::string(rel);
        std::error_code ec;
        const fs::path parent = fs::canonical(raw.parent_path(), ec);
        if (ec) return std::nullopt;
        std::string real = utf8_lossy((parent / raw.filename()).lexically_normal().string());
        if (exists_no_follow(real)) return real;
        return std::nullopt;
    };
    if (auto found = existing(entry)) return *found;
    // Written on Windows, "..\Album\x.mp3" separates with backslashes; here a backslash
    // may be a letter of a name, so the entry is read that way only when as written it
    // names nothing and with slashes it names a file.
    const bool windows_separators = !entry.starts_with('\\') && entry.find('\\') != std::string_view::npos;
    std::string slashed(entry);
    if (windows_separators) {
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        if (auto found = existing(slashed)) return *found;
    }
    // Players write the tracks below their playlist's folder as relative URLs
    // ("../Music/A%20B/01%20Intro.mp3"), which name their file only with the escapes
    // decoded; a name with a "%" of its own ("100% Pure.mp3") was found as written above.
    const std::string decoded = percent_decode(entry);
    const bool url = decoded != entry && decoded.find('\0') == std::string::npos;
    if (url)
        if (auto found = existing(decoded)) return *found;
    // Windows finds "..\music\ALBUM\01.MP3" in "Music/Album/01.mp3"; here it names
    // nothing, and the whole playlist would import empty. A relative URL's name is matched
    // so too, decoded: a Mac writes its accents decomposed ("Ro%CC%88yksopp").
    if (auto found = as_the_disk_spells(joined_to_folder(windows_separators ? slashed : std::string(entry)), names))
        return *found;
    if (url)
        if (auto found = as_the_disk_spells(joined_to_folder(decoded), names)) return *found;
    return joined_to_folder(entry);
}

// The first line of `text` that holds more than white space, trimmed.
std::string_view first_line(std::string_view text) {
    while (!text.empty()) {
        const auto eol = text.find_first_of("\r\n");
        const std::string_view line = trim_unicode(text.substr(0, eol));
        if (!line.empty() || eol == std::string_view::npos) return line;
        text.remove_prefix(eol + 1);
    }
    return {};
}

}  // namespace

std::string resolve_playlist_entry(std::string_view folder, std::string_view entry) {
    FolderNames names;
    return resolve_entry(folder, entry, names);
}

std::vector<std::string> parse_playlist_text(std::string_view playlist_path, std::string_view bytes) {
    // A Windows editor's "Unicode" would put a NUL between the letters of every entry, and a
    // Windows program's code page makes the ’ and – of file names ISO-8859-1 controls that
    // name no file.
    const std::string text = text_file_to_utf8(bytes);
    const std::string folder = fs::path(playlist_path).parent_path().string();
    const std::string ext = ascii_lower(fs::path(playlist_path).extension().string());
    // Players tell the kinds apart by the first line as well: a PLS saved as ".m3u", or an
    // M3U as ".pls", as download pages and renames leave them, plays there, and read by the
    // other kind's rules it listed nothing or only its header lines.
    const std::string_view first = first_line(text);
    bool pls = ext == ".pls";
    if (ascii_lower(first) == "[playlist]")
        pls = true;
    else if (starts_with_nocase(first, "#extm3u"))
        pls = false;

    std::vector<std::pair<std::uint32_t, std::string>> entries;
    std::string_view rest = text;
    while (!rest.empty()) {
        // A line ends at LF, CR LF, or a CR alone, as players on older Macs wrote them: read
        // at LF only, such a file is one line behind "#EXTM3U" and lists nothing.
        auto eol = rest.find_first_of("\r\n");
        std::string_view line = rest.substr(0, eol);
        std::size_t next = eol == std::string_view::npos ? rest.size() : eol + 1;
        if (eol != std::string_view::npos && rest[eol] == '\r' && next < rest.size() && rest[next] == '\n') ++next;
        rest.remove_prefix(next);
        // Playlists joined into one ("copy /b a.m3u+b.m3u") keep each part's byte-order mark
        // before its first line: no letter of a name, which as one named no file.
        line = trim_unicode(line);
        for (auto unmarked = without_utf8_bom(line); unmarked.size() < line.size(); unmarked = without_utf8_bom(line))
            line = trim_unicode(unmarked);
        if (pls) {
            if (line.size() < 4) continue;
            const std::string head = ascii_lower(line.substr(0, 4));
            auto eq = line.find('=');
            if (head != "file" || eq == std::string_view::npos) continue;
            entries.emplace_back(entry_number(line.substr(4, eq - 4)), std::string(trim_unicode(line.substr(eq + 1))));
        } else if (!line.empty() && line.front() != '#') {
            entries.emplace_back(0, std::string(line));
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    out.reserve(entries.size());
    FolderNames names;
    for (const auto& [n, e] : entries) out.push_back(resolve_entry(folder, e, names));
    return out;
}

}  // namespace mavelin::playlists
