#pragma once
// Adding a music folder to the library: the walk, the reading of every file's tags (in
// parallel, outside the library's lock), the writing of the rows read so far while the
// reads go on, and the progress the windows see as "library_scan_progress". Scans run
// one at a time in the process: a second one waits for the first, so their events never
// interleave and an older read never commits after a newer one.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/app_handle.hpp"
#include "library/library_database.hpp"

namespace mavelin::library {

// A monotonic clock in nanoseconds; tests pass their own.
using ScanClock = std::function<std::int64_t()>;
std::int64_t steady_now_ns() noexcept;

// The three payloads of "library_scan_progress" (keys in alphabetical order), and the
// throttle of the "scanning" ones: before file i when i is a multiple of 25 or 100 ms
// have passed since the last one, and always when done equals total.
class ScanProgress {
public:
    explicit ScanProgress(App& app, ScanClock clock = steady_now_ns);

    void started(std::string_view folder);
    void scanning(std::size_t done, std::size_t total, std::string_view current);
    void completed(std::size_t rows);
    // The scan's end when it failed: a window that did not start it has nothing else to
    // end its progress by.
    void failed(std::string_view error);

private:
    App& app_;
    ScanClock clock_;
    std::int64_t last_ns_;
};

// The lock every folder scan holds from its first event to its last write.
std::mutex& folder_scan_lock() noexcept;

// The spelling under which `folder` (as listed_folder_path gives it) is scanned: a folder
// that is, or lies in, one of `listed` by where their links lead (a home "Music" that is a
// link to a data disk, that disk's folder picked from /mnt) takes that listed folder's
// path, so its files keep the paths they have in the library; so does the very folder of
// one mounted a second time elsewhere. Any other folder is itself.
// Looks at the disk; a folder that cannot be resolved matches nothing.
std::string folder_as_listed(const std::string& folder, const std::vector<std::string>& listed);

// The spelling of a newly listed `folder` (as folder_as_listed gives it) under which
// `known` (the paths a history is kept under) holds its files: a folder added again
// through a link after it was removed takes the path its files were played under, the one
// most of them have. A known path below one of `listed` (the other music folders) is that
// folder's track and tells nothing here. A folder whose files are known under its own
// spelling, or not at all, is itself. Looks at the disk once per folder of `known`.
std::string folder_as_known(const std::string& folder, const std::vector<std::string>& known,
                            const std::vector<std::string>& listed);

// Walks `folder`, reads the files (a file whose size and time of last change match the
// last scan's is not read again), emits the "scanning" events in walk order, and writes the
// rows in walk order, in parts of a transaction each while the reads go on (so ids follow the
// walk); the last part drops the rows below the folder whose file is gone (none while the
// folder, which had tracks, holds nothing at all: its disk is away) or whose extension is
// not among `extensions`, and records the folder. Should a part fail, the parts before it stay. A scan that read no file and found
// none gone records only the folder's scan time: the rows keep the date_modified of the
// scan that last read them. An empty `extensions` means the built-in list. Returns the
// rows written. Runs the reads on a thread of its own and up to 8 of the task pool's.
// Throws Error "Ordner nicht gefunden: <folder>" before any event or write when the folder
// is not there, "Ordner kann nicht gelesen werden: <system text>" when it may not be
// listed, else the store's error. The caller holds folder_scan_lock() and
// checkpoints the store once it has announced the end. `changed`, when given, is set to
// whether the scan read any file or dropped any row: a scan that did neither left the
// library's tracks as they were. `rewritten`, when given, gets the paths whose row the scan
// found and read again because the file is no longer the one the last scan read (new
// content under the same name, or the same content touched): what was kept about the file
// elsewhere may describe content that is no longer there. Rows of a store from before the
// scans kept marks are not among them. `before_rewrite`, when given, is handed each part's
// such paths before that part is written: once the row is the new file's, no later scan
// finds the file changed, so what it marks must stand even when the program ends before the
// scan does. What it throws fails the scan with that part unwritten. `handed_over`, when
// given, gets each dropped row that an earlier scan made through a link into another music
// folder, paired with the path its file has under that folder: the history played under the
// one belongs to the other.
std::size_t scan_folder_into_library(LibraryDatabase& db, std::string_view folder, std::vector<std::string> extensions,
                                     ScanProgress& progress, bool* changed = nullptr,
                                     std::vector<std::string>* rewritten = nullptr,
                                     const std::function<void(const std::vector<std::string>&)>& before_rewrite = {},
                                     std::vector<std::pair<std::string, std::string>>* handed_over = nullptr);

}  // namespace mavelin::library
