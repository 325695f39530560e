#pragma once
// The front end's own folder and file picker: one folder's sub-folders and wanted files,
// and where browsing starts. Names only; no tag is read and nothing is stored.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mavelin::library {

struct DirectoryListing {
    std::string path;
    std::optional<std::string> parent;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
};
MAVELIN_RECORD(DirectoryListing, path, parent, dirs, files)

struct StorageRoot {
    std::string label;
    std::string path;
};
MAVELIN_RECORD(StorageRoot, label, path)

// The folder above `path` as written (trailing separators ignored); none for "/" and "".
std::optional<std::string> parent_folder(std::string_view path);

// Lists `path`: entries whose name begins with "." are left out, and so are those that
// cannot be read (a dangling link); folders (links followed) go to `dirs`, regular files
// whose lower-cased extension is one of `extensions` to `files`; both
// sorted by their lower-cased text, byte by byte (ties keep listing order). Throws
// mavelin::Error with the picker's German texts when the folder cannot be opened.
DirectoryListing list_folder(const std::string& path, const std::vector<std::string>& extensions);

// The places the picker starts from: "Home" ($HOME, else the password database's home
// folder; left out when neither is known), "Dateisystem" (`system_root`, the whole file
// system), then the mounted media folders under it that exist ("mnt", "media",
// "run/media/<account>"), each labelled with its path. `system_root` is "/" except in tests.
std::vector<StorageRoot> storage_roots(const std::string& system_root = "/");

}  // namespace mavelin::library
