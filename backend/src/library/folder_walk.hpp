#pragma once
// The walk of a music folder that the folder scan and the folder listing of the playlist
// share: depth first in the order the file system lists the entries, links followed, at
// most kMaxWalkDepth levels below the folder (a direct child is level 1). Each real folder
// (device and inode) is entered once per walk, so a link back to an ancestor or two links
// to one folder never repeat a tree; likewise each real file is kept once, under the first
// path that reaches it. A name with a leading dot is passed over, folder or file, as are the
// bins and index folders of Windows and NAS boxes ("$RECYCLE.BIN", "#recycle", "@Recycle",
// "@eaDir"): what lies there was deleted or is the storage's own. Entries that cannot be read are passed over silently.
// Touches no database and takes no lock.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mavelin::library {

inline constexpr int kMaxWalkDepth = 20;

// What the walk knows of a kept file from its one stat call.
struct WalkedFile {
    std::string path;
    std::int64_t size = 0;
    // Its status-change time (core's status_change_ns_of), nanoseconds since the Unix epoch:
    // a modification time can be set back by the writer, this one cannot.
    std::int64_t changed_ns = 0;
};

enum class NonUtf8Paths {
    Skip,     // the library scan: a path that is not valid UTF-8 is not a library path
    Replace,  // the playlist listing: kept, with U+FFFD for the ill-formed bytes
};

// The other music folders of the library, for the walk of one of them: a link to a folder
// or file that one of these holds leads to tracks that folder's own scan keeps, under its own path,
// and is passed over; so is a folder that is one of them (a link to it, or the same folder
// mounted twice). A link to a folder inside the walked folder itself is followed as ever.
struct OtherMusicFolders {
    // As listed; neither the walked folder nor one inside it (their walks give the same paths).
    std::vector<std::string> folders;
    // Filled by the walk: the path of each link or folder it passed over for them (a folder's
    // with a trailing separator).
    std::vector<std::string> passed_over;
};

// The files below `folder` (following links) whose extension, lower-cased, is one of
// `extensions` (lower-case, without dots), passing over hidden names as above. A missing or unreadable folder gives no files;
// a `folder` that is a file gives that file alone when its extension is wanted. With `tag_write_copies` the
// paths of the tag writer's hidden copies met on the way are added to it (removing them
// is the caller's choice). With `others` the folders they hold are left to them, as above.
std::vector<WalkedFile> walk_audio_files(std::string_view folder, const std::vector<std::string>& extensions,
                                         NonUtf8Paths paths, std::vector<std::string>* tag_write_copies = nullptr,
                                         OtherMusicFolders* others = nullptr);

// The extension of the last component of `name`: the text after its last dot; empty when
// it has no dot or its only dot leads.
std::string_view name_extension(std::string_view name) noexcept;

// Whether the extension of `name`, lower-cased, is one of `extensions` (lower-case, without
// dots): the walk's own test of a file.
bool has_wanted_extension(std::string_view name, const std::vector<std::string>& extensions);

}  // namespace mavelin::library
