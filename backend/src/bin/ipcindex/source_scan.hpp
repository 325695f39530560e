#pragma once
// Finding the back end's sources: where the source root and the output folder are,
// which files the walk collects and in what order, and how one file becomes text
// and lines. Nothing here writes or prints.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ipcindex {

struct Locations {
    std::filesystem::path source_root;
    std::filesystem::path repository_root;
    std::filesystem::path output_folder;  // <repository root>/docs/generated
};

// The source root below `working_folder` (an absolute path): "<backend>/src" when the
// back-end folder is there, else "src" when the working folder is the back-end folder
// itself, else nothing. The repository root is the source root's grandparent either way, so both
// starting points write to the same output folder.
std::optional<Locations> locate(const std::filesystem::path& working_folder);

// Every source file below `root`, sorted component by component. Folders named
// "bin" or "target" are left out with everything below them; links are followed,
// and a link back to a folder on the current way down is not, so cycles end.
// Folders and entries that cannot be read are passed over without a word.
std::vector<std::filesystem::path> collect_source_files(const std::filesystem::path& root);

// Component-wise byte order: every file in a folder "a" sorts before a file "a.x".
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// `file` relative to `root` as text ('/' between components, invalid sequences as
// U+FFFD, backslashes turned into '/'); the whole path when `root` is not a prefix.
std::string display_path(const std::filesystem::path& file, const std::filesystem::path& root);

// The lines of `text`: each ends at a line feed, which takes one carriage return
// before it along; a final line feed opens no further line.
std::vector<std::string> split_lines(std::string_view text);

struct SourceFile {
    std::filesystem::path path;
    std::string display_path;
    std::string text;
    std::vector<std::string> lines;
};

// The file read whole, without a leading byte-order mark, or nothing when it cannot be
// read or is not valid UTF-8.
std::optional<SourceFile> read_source_file(const std::filesystem::path& file,
                                           const std::filesystem::path& root);

}  // namespace ipcindex
