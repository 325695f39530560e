/*
 * Settles which folder to scan, gathers its source files in a fixed order and turns each into
 * checked text and lines. The walk returns paths alone; reading a path applies the UTF-8 check,
 * the display name and the line split. What cannot be read shows up as an empty optional or a
 * shorter list, not as an exception from the file-system queries that take an error code.
 */
#include "ipcindex/source_scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "ipcindex/texts.hpp"
#include "ipcindex/unicode.hpp"

namespace fs = std::filesystem;

namespace ipcindex {
namespace {

// The error-code overload makes a missing or unreadable path answer false instead of throwing.
bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// The grandparent, or `fallback` when there is none (the parent of "/" is itself).
fs::path grandparent_or(const fs::path& p, const fs::path& fallback) {
    // "/repo/backend/src" gives "/repo"; for "/src" the parent is already the root, so the
    // fallback is returned.
    if (!p.has_relative_path()) return fallback;
    const fs::path parent = p.parent_path();
    if (!parent.has_relative_path()) return fallback;
    return parent.parent_path();
}

// The last name of `p`, a trailing separator passed over.
std::string last_name(const fs::path& p) {
    // "/repo/backend/" has an empty filename, and its parent path supplies "backend".
    const fs::path name = p.filename();
    return name.empty() ? p.parent_path().filename().native() : name.native();
}

// Device and inode together identify a folder whatever path led to it, so a link and its target
// compare equal.
struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
};

// The identities are kept per way down, not in one visited set: a folder linked from two places is
// walked by both paths, and just a loop is cut.
struct PendingFolder {
    fs::path path;
    std::vector<FolderId> way_down;  // this folder and every folder above it
};

bool is_skipped_folder_name(const std::string& name) {
    return std::any_of(std::begin(texts::kSkippedFolders), std::end(texts::kSkippedFolders),
                       [&](std::string_view skipped) { return name == skipped; });
}

// The last dot decides, so "a.test.cpp" counts; a name whose only dot is the first character, such
// as ".cpp", has no extension.
bool has_source_extension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    return std::string_view(name).substr(dot + 1) == texts::kSourceExtension;
}

}  // namespace

std::optional<Locations> locate(const fs::path& working_folder) {
    fs::path source_root;
    if (is_folder(working_folder / texts::kBackendFolder)) {
        source_root = working_folder / texts::kBackendFolder / "src";
    } else if (last_name(working_folder) == texts::kBackendFolder && is_folder(working_folder / "src")) {
        // Only the back-end folder itself: the front end has a "src" too, and started
        // there the run would overwrite the committed index with an empty one.
        source_root = working_folder / "src";
    } else {
        return std::nullopt;
    }
    Locations at;
    at.repository_root = grandparent_or(source_root, working_folder);
    at.output_folder = at.repository_root / "docs" / "generated";
    // Moved last, because the repository root above is derived from it.
    at.source_root = std::move(source_root);
    return at;
}

std::vector<fs::path> collect_source_files(const fs::path& root) {
    std::vector<fs::path> files;
    std::vector<PendingFolder> stack;
    {
        PendingFolder first{root, {}};
        struct stat st{};
        // The root's own identity opens the list, so a link back to the root is recognised too.
        if (::stat(root.c_str(), &st) == 0) first.way_down.push_back({st.st_dev, st.st_ino});
        stack.push_back(std::move(first));
    }
    // Folders come off the end of the stack, so the visiting order is arbitrary; the sort at the
    // end makes the result repeatable.
    while (!stack.empty()) {
        PendingFolder folder = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        fs::directory_iterator it(folder.path, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path path = folder.path / it->path().filename();
            const std::string name = path.filename().native();
            struct stat st{};
            // stat follows links, so a link to a folder is walked as a folder. When it fails, as
            // for a broken link, the entry still goes to the extension test, and a file that
            // cannot be opened is dropped later by read_source_file.
            if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                if (is_valid_utf8(name) && is_skipped_folder_name(name)) continue;
                const FolderId id{st.st_dev, st.st_ino};
                if (std::find(folder.way_down.begin(), folder.way_down.end(), id) !=
                    folder.way_down.end()) {
                    continue;  // a link back up: entering it would never end
                }
                // Each child gets its own copy of the list, since siblings must not see one
                // another's identities.
                PendingFolder child{path, folder.way_down};
                child.way_down.push_back(id);
                stack.push_back(std::move(child));
            } else if (has_source_extension(name)) {
                files.push_back(path);
            }
        }
    }
    std::stable_sort(files.begin(), files.end(), path_less);
    return files;
}

// Comparing whole strings would put "a.x" before "a/z", because '.' is a smaller byte than '/'; by
// components, "a" comes before "a.x".
bool path_less(const fs::path& a, const fs::path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        const int c = ia->native().compare(ib->native());
        if (c != 0) return c < 0;
    }
    // A path that is the beginning of the other comes first, and equal paths give false, as
    // sorting requires.
    return ia == a.end() && ib != b.end();
}

std::string display_path(const fs::path& file, const fs::path& root) {
    auto fi = file.begin();
    bool prefix = true;
    for (auto ri = root.begin(); ri != root.end(); ++ri, ++fi) {
        if (ri->empty()) {  // a trailing separator of the root
            // Cancels the loop's ++fi, since the empty component matches nothing in `file`.
            --fi;
            continue;
        }
        if (fi == file.end() || *fi != *ri) {
            prefix = false;
            break;
        }
    }
    std::string raw;
    if (!prefix) {
        raw = file.native();
    } else {
        // What is left after the root's components is the relative path: "/r/src/a/b.cpp" under
        // "/r/src" becomes "a/b.cpp".
        for (; fi != file.end(); ++fi) {
            if (!raw.empty()) raw += '/';
            raw += fi->native();
        }
    }
    std::string text = utf8_lossy(raw);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// "a\r\n\nb" gives "a", "" and "b"; an empty text gives no lines.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            break;
        }
        std::size_t end = lf;
        // The guard keeps an empty line from looking at the byte before its own start.
        if (end > start && text[end - 1] == '\r') --end;
        lines.emplace_back(text.substr(start, end - start));
        start = lf + 1;
    }
    return lines;
}

std::optional<SourceFile> read_source_file(const fs::path& file, const fs::path& root) {
    std::FILE* stream = std::fopen(file.c_str(), "rb");
    if (stream == nullptr) return std::nullopt;
    SourceFile source;
    char buffer[1 << 16];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) source.text.append(buffer, got);
    // fread returns 0 both at the end and on an error, so the stream is asked before it is closed.
    const bool failed = std::ferror(stream) != 0;
    std::fclose(stream);
    // Trimming and decoding further on rely on valid UTF-8, so a file failing the check goes no
    // further.
    if (failed || !is_valid_utf8(source.text)) return std::nullopt;
    // An editor's byte-order mark is no text: left in, it would stand before the first
    // line's "///" or marker and hide a command or its documentation.
    static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (source.text.starts_with(kByteOrderMark)) source.text.erase(0, kByteOrderMark.size());
    source.path = file;
    source.display_path = display_path(file, root);
    source.lines = split_lines(source.text);
    return source;
}

}  // namespace ipcindex
