#include "library/folder_scan.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "audio/tag_write_copy.hpp"
#include "core/time.hpp"
#include "library/audio_extensions.hpp"
#include "library/folder_walk.hpp"
#include "library/track_file.hpp"

namespace mavelin::library {

namespace {

constexpr std::int64_t kThrottleNs = 100'000'000;
constexpr std::size_t kEveryNthFile = 25;
// Reading tags is mostly waiting for small reads; a few threads are plenty and leave the
// rest of the machine to playback.
constexpr int kReaderThreads = 8;

json payload(std::size_t done, std::string_view status, std::size_t total, std::string_view current) {
    json p = json::object();
    p["current"] = current;
    p["done"] = done;
    p["status"] = status;
    p["total"] = total;
    return p;
}

}  // namespace

std::int64_t steady_now_ns() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ScanProgress::ScanProgress(App& app, ScanClock clock)
    : app_(app), clock_(std::move(clock)), last_ns_(clock_() - 1'000'000'000) {}

void ScanProgress::started(std::string_view folder) {
    json p = json::object();
    p["current"] = "";
    p["done"] = 0;
    p["folder"] = folder;
    p["status"] = "started";
    p["total"] = 0;
    app_.emit("library_scan_progress", p);
}

void ScanProgress::scanning(std::size_t done, std::size_t total, std::string_view current) {
    const std::int64_t now = clock_();
    if (done != total && done % kEveryNthFile != 0 && now - last_ns_ < kThrottleNs) return;
    last_ns_ = now;
    app_.emit("library_scan_progress", payload(done, "scanning", total, current));
}

void ScanProgress::completed(std::size_t rows) {
    json p = json::object();
    p["added"] = rows;
    p["current"] = "";
    p["done"] = rows;
    p["status"] = "completed";
    p["total"] = rows;
    app_.emit("library_scan_progress", p);
}

namespace {

bool file_is_gone(const std::string& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    // Only a file that is certainly not there: one that cannot be examined for another
    // reason (no access, a hung share) keeps its row.
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace

std::mutex& folder_scan_lock() noexcept {
    static std::mutex m;
    return m;
}

std::size_t scan_folder_into_library(LibraryDatabase& db, std::string_view folder, std::vector<std::string> extensions,
                                     ScanProgress& progress, bool* changed) {
    if (extensions.empty()) extensions = builtin_audio_extensions();
    // A folder moved away or on a drive that is not attached is not an empty folder: its
    // tracks stay as they are, and nothing is recorded.
    std::error_code ec;
    if (!std::filesystem::is_directory(std::filesystem::path(std::string(folder)), ec))
        throw Error(fmt::format("Ordner nicht gefunden: {}", folder));
    std::vector<std::string> tag_write_copies;
    std::vector<WalkedFile> walked = walk_audio_files(folder, extensions, NonUtf8Paths::Skip, &tag_write_copies);
    // A tag write killed part way leaves its hidden copy; one whose writer is gone is removed.
    for (const auto& copy : tag_write_copies) audio::remove_stale_tag_write_copy(copy);
    const std::size_t n = walked.size();

    std::string prefix(folder);
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    const auto marks = n == 0 ? decltype(db.scan_marks_below(prefix)){} : db.scan_marks_below(prefix);
    // The rows below the folder whose file the walk did not meet and that is gone; their
    // statistics stay in the statistics store, so a file that comes back finds its counts.
    std::vector<std::string> gone;
    {
        std::set<std::string_view> met;
        for (const auto& w : walked) met.insert(w.path);
        for (auto& path : db.paths_below(prefix))
            if (!met.contains(path) && file_is_gone(path)) gone.push_back(std::move(path));
    }

    // Files are read in parallel, but the events and the rows keep walk order: the thread
    // that completes the file at the cursor moves it on past every completed file and
    // announces the next one, so "done" is always the number of files handled before it.
    std::vector<std::optional<ScannedFile>> results(n);
    std::vector<char> complete(n, 0);
    std::mutex cursor_mutex;
    std::size_t cursor = 0;
    if (n > 0) progress.scanning(0, n, walked[0].path);

    // The cursor moves past every completed file and announces the next one; the caller
    // holds cursor_mutex.
    auto advance = [&] {
        while (cursor < n && complete[cursor]) {
            ++cursor;
            if (cursor < n) progress.scanning(cursor, n, walked[cursor].path);
        }
    };
    // A file as the last scan saw it needs no reading: those are settled here, on this
    // thread, so that a rescan of an unchanged library hands the readers nothing.
    std::vector<std::size_t> to_read;
    for (std::size_t i = 0; i < n; ++i) {
        const WalkedFile& w = walked[i];
        const FileMark mark{w.size, w.mtime_ns};
        if (auto it = marks.find(w.path); it != marks.end() && it->second == mark) {
            ScannedFile f;
            f.row.path = w.path;
            f.mark = mark;
            f.unchanged = true;
            results[i] = std::move(f);
            complete[i] = 1;
        } else {
            to_read.push_back(i);
        }
    }
    advance();

    auto handle = [&](std::size_t i) {
        const WalkedFile& w = walked[i];
        std::optional<ScannedFile> r;
        try {
            r = ScannedFile{read_track_file(w.path), FileMark{w.size, w.mtime_ns}, false};
        } catch (const TrackReadError&) {
            // A file the reader refuses is left out of the library silently.
        }
        std::lock_guard lock(cursor_mutex);
        results[i] = std::move(r);
        complete[i] = 1;
        advance();
    };
    if (!to_read.empty()) {
        tbb::task_arena arena(std::min(kReaderThreads, tbb::this_task_arena::max_concurrency()));
        arena.execute([&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, to_read.size(), 4),
                              [&](const tbb::blocked_range<std::size_t>& r) {
                                  for (std::size_t k = r.begin(); k != r.end(); ++k) handle(to_read[k]);
                              });
        });
    }
    progress.scanning(n, n, "");

    std::vector<ScannedFile> rows;
    rows.reserve(n);
    bool any_read = false;
    for (auto& r : results)
        if (r) {
            any_read = any_read || !r->unchanged;
            rows.push_back(std::move(*r));
        }
    if (changed) *changed = any_read || !gone.empty();
    if (!any_read && gone.empty()) {
        // Nothing to write but the folder's scan time: touching every row would rewrite
        // the whole table (and its log) for a scan that found the library as it was.
        db.upsert_folder(folder);
        return rows.size();
    }
    const std::string scan_time = now_rfc3339();
    std::size_t written = db.write_folder_scan(rows, scan_time, folder, gone);
    return written;
}

}  // namespace mavelin::library
