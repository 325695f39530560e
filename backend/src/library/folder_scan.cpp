#include "library/folder_scan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <chrono>
#include <filesystem>
#include <optional>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <thread>
#include <unordered_map>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>

#include "audio/tag_write_copy.hpp"
#include "core/os_error.hpp"
#include "core/regular_file.hpp"
#include "core/time.hpp"
#include "library/audio_extensions.hpp"
#include "library/folder_walk.hpp"
#include "library/track_file.hpp"
#include "platform/path_policy.hpp"

namespace mavelin::library {

namespace {

constexpr std::int64_t kThrottleNs = 100'000'000;
constexpr std::size_t kEveryNthFile = 25;
// Reading tags is mostly waiting for small reads; a few threads are plenty and leave the
// rest of the machine to playback.
constexpr int kReaderThreads = 8;

// The scan's own thread writes the rows while the readers read, and with the files in the
// page cache the write is the slower side: where cores are few it keeps one of its own.
// Two readers at least where there are two cores, so that a read waiting on a disk does not
// hold up the next one.
int reader_threads() {
    const int cores = tbb::this_task_arena::max_concurrency();
    return std::max(std::min(kReaderThreads, cores - 1), std::min(cores, 2));
}

// The event's fields in the order of their names, as every event payload writes them;
// `extra` is the one field of the status's own, where it has one.
json payload(std::size_t done, std::string_view status, std::size_t total, std::string_view current,
             std::pair<const char*, json> extra = {}) {
    std::map<std::string_view, json> fields{{"current", current}, {"done", done}, {"status", status}, {"total", total}};
    if (extra.first) fields.emplace(extra.first, std::move(extra.second));
    json p = json::object();
    for (auto& [name, value] : fields) p[std::string(name)] = std::move(value);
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
    app_.emit("library_scan_progress", payload(0, "started", 0, "", {"folder", folder}));
}

void ScanProgress::scanning(std::size_t done, std::size_t total, std::string_view current) {
    const std::int64_t now = clock_();
    if (done != total && done % kEveryNthFile != 0 && now - last_ns_ < kThrottleNs) return;
    last_ns_ = now;
    app_.emit("library_scan_progress", payload(done, "scanning", total, current));
}

void ScanProgress::completed(std::size_t rows) {
    app_.emit("library_scan_progress", payload(rows, "completed", rows, "", {"added", rows}));
}

void ScanProgress::failed(std::string_view error) {
    app_.emit("library_scan_progress", payload(0, "failed", 0, "", {"error", error}));
}

std::mutex& folder_scan_lock() noexcept {
    static std::mutex m;
    return m;
}

namespace {

// The rows of read files go to the store while the rest are still being read, in parts of
// at least kPartRows (fewer only at the end) and at most kMaxPartRows: each part is one
// transaction that holds the library's lock for a few tens of milliseconds at most.
constexpr std::size_t kPartRows = 256;
constexpr std::size_t kMaxPartRows = 2048;

// The file's version as the walk takes it, for a file read moments ago; nothing when no
// file is there. One that cannot be looked at counts as changed: its row, if any, stays
// for the next scan to read again.
std::optional<FileMark> mark_of(int looked_at, const struct stat& st) {
    if (looked_at == 0) return file_mark_of(st);
    if (errno == ENOENT) return std::nullopt;
    return FileMark{-1, -1};
}

std::optional<FileMark> file_now(const std::string& path) {
    struct stat st {};
    const int looked_at = ::stat(path.c_str(), &st);
    return mark_of(looked_at, st);
}

// file_now for the files of one part, which its write asks for under the store's lock on
// several threads at once, each for a run of files in walk order: each thread keeps the
// folder of its last file open and looks the next one up by its name there, so the kernel
// walks one name per file instead of the whole path. The folders are closed with the part.
class PartVersions {
public:
    PartVersions() = default;
    PartVersions(const PartVersions&) = delete;
    PartVersions& operator=(const PartVersions&) = delete;
    ~PartVersions() {
        for (const Folder& f : open_)
            if (f.fd >= 0) ::close(f.fd);
    }

    std::optional<FileMark> operator()(const std::string& path) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash + 1 == path.size()) return file_now(path);
        Folder& f = open_.local();
        const std::string_view folder(path.data(), slash + 1);
        if (f.fd < 0 || f.path != folder) {
            if (f.fd >= 0) ::close(f.fd);
            f.path.assign(folder);
            f.fd = ::open(f.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            // A folder that cannot be held open answers as its path would.
            if (f.fd < 0) return file_now(path);
        }
        struct stat st {};
        const int looked_at = ::fstatat(f.fd, path.c_str() + slash + 1, &st, 0);
        return mark_of(looked_at, st);
    }

private:
    struct Folder {
        std::string path;  // with its trailing separator
        int fd = -1;
    };
    tbb::enumerable_thread_specific<Folder> open_;
};

std::optional<ScannedFile> read_file(const WalkedFile& w, bool new_path) {
    try {
        bool uncounted = false;
        ScannedFile f{read_track_file_untimed(w.path, &uncounted), FileMark{w.size, w.changed_ns}, false, new_path};
        f.unmarked = uncounted;
        return f;
    } catch (const TrackReadError&) {
        // A file the reader refuses is left out of the library silently.
        return std::nullopt;
    }
}

// The thread that runs a scan's reads: `read` gets a flag to look at between files, and
// `done` runs on the thread afterwards with whatever `read` threw. join() (or the
// destructor, when the writer failed) raises the flag and waits for the thread.
class ScanReaders {
public:
    ScanReaders() = default;
    ScanReaders(const ScanReaders&) = delete;
    ScanReaders& operator=(const ScanReaders&) = delete;
    ~ScanReaders() { join(); }

    template <class Read, class Done>
    void start(Read read, Done done) {
        thread_ = std::thread([this, read = std::move(read), done = std::move(done)] {
            std::exception_ptr error;
            try {
                read(stop_);
            } catch (...) {
                error = std::current_exception();
            }
            done(error);
        });
    }

    void join() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The files of a scan as they are read. The readers complete files in any order; the
// cursor is the number of files before the first one not yet complete, and it only moves
// forward, in walk order, announcing each next file. Everything below the cursor is
// settled and left alone by the readers, for the writer to take. Only the files to read
// have a slot for their row: an unchanged file is known by its walk entry. The slots are
// left raw until their reader fills them: a first scan's are megabytes, and filling them
// all here would hold up the first part by the page faults of every one.
class ScanState {
public:
    // `to_read`: the files to read, in walk order; every other file is unchanged.
    ScanState(const std::vector<WalkedFile>& walked, const std::vector<std::size_t>& to_read, ScanProgress& progress)
        : walked_(walked), progress_(progress), slot_(walked.size(), kUnchanged), complete_(walked.size(), 1),
          rows_(new RowSlot[to_read.size()]), filled_(to_read.size(), 0) {
        for (std::size_t k = 0; k < to_read.size(); ++k) {
            slot_[to_read[k]] = static_cast<std::uint32_t>(k);
            complete_[to_read[k]] = 0;
        }
    }
    ~ScanState() {
        for (std::size_t k = 0; k < filled_.size(); ++k)
            if (filled_[k]) row(k).~ScannedFile();
    }
    ScanState(const ScanState&) = delete;
    ScanState& operator=(const ScanState&) = delete;

    // Announces the first file, then moves past what is already settled.
    void start() {
        std::lock_guard lock(mutex_);
        if (!walked_.empty()) progress_.scanning(0, walked_.size(), walked_[0].path);
        advance();
    }

    // Any reader thread, for the k-th file to read (file i); `r` is empty for a file the
    // reader refused.
    void complete(std::size_t k, std::size_t i, std::optional<ScannedFile> r) {
        // The slot is this reader's alone until the file counts as complete.
        if (r) new (&rows_[k]) ScannedFile(std::move(*r));
        std::lock_guard lock(mutex_);
        filled_[k] = r.has_value();
        complete_[i] = 1;
        const std::size_t before = cursor_;
        advance();
        if (before < target_ && cursor_ >= target_) moved_.notify_one();
    }

    // The readers are done (or gave up with `error`): the last "scanning" event.
    void finish(std::exception_ptr error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        finished_ = true;
        progress_.scanning(walked_.size(), walked_.size(), "");
        moved_.notify_one();
    }

    // Blocks until the cursor reaches `target` (at most the number of files) or the readers
    // are done; returns the cursor and whether they are done. Only the writer waits, and a
    // reader wakes it only once the cursor is there.
    std::pair<std::size_t, bool> wait_for(std::size_t target) {
        std::unique_lock lock(mutex_);
        target_ = target;
        moved_.wait(lock, [&] { return finished_ || cursor_ >= target_; });
        return {cursor_, finished_};
    }

    // Below the cursor only, once each: file i as the store takes it (nothing for a file
    // the reader refused).
    std::optional<ScannedFile> take(std::size_t i) {
        if (const std::uint32_t k = slot_[i]; k != kUnchanged) {
            if (!filled_[k]) return std::nullopt;
            std::optional<ScannedFile> f(std::move(row(k)));
            row(k).~ScannedFile();
            filled_[k] = 0;
            return f;
        }
        ScannedFile f;
        f.row.path = walked_[i].path;
        f.mark = FileMark{walked_[i].size, walked_[i].changed_ns};
        f.unchanged = true;
        return f;
    }
    // Below the cursor only: whether file i was read into a row.
    bool was_read(std::size_t i) const { return slot_[i] != kUnchanged && filled_[slot_[i]]; }
    bool unchanged(std::size_t i) const { return slot_[i] == kUnchanged; }

    std::exception_ptr error() {
        std::lock_guard lock(mutex_);
        return error_;
    }

private:
    static constexpr std::uint32_t kUnchanged = std::numeric_limits<std::uint32_t>::max();
    struct RowSlot {
        alignas(ScannedFile) unsigned char bytes[sizeof(ScannedFile)];
    };

    ScannedFile& row(std::size_t k) noexcept { return *std::launder(reinterpret_cast<ScannedFile*>(&rows_[k])); }

    // The caller holds mutex_.
    void advance() {
        const std::size_t n = walked_.size();
        while (cursor_ < n && complete_[cursor_]) {
            ++cursor_;
            if (cursor_ < n) progress_.scanning(cursor_, n, walked_[cursor_].path);
        }
    }

    const std::vector<WalkedFile>& walked_;
    ScanProgress& progress_;
    std::vector<std::uint32_t> slot_;
    std::vector<char> complete_;
    std::unique_ptr<RowSlot[]> rows_;
    std::vector<char> filled_;  // per slot: it holds a row (written under mutex_)
    std::mutex mutex_;
    std::condition_variable moved_;
    std::size_t cursor_ = 0;
    std::size_t target_ = 0;
    bool finished_ = false;
    std::exception_ptr error_;
};

}  // namespace

std::string folder_as_listed(const std::string& folder, const std::vector<std::string>& listed) {
    if (std::find(listed.begin(), listed.end(), folder) != listed.end()) return folder;
    // The same folder mounted a second time (a bind mount, a share's folder in a container)
    // has another real path: its device and inode tell.
    struct stat own {};
    if (::stat(folder.c_str(), &own) == 0 && S_ISDIR(own.st_mode))
        for (const auto& other : listed) {
            struct stat st {};
            if (::stat(other.c_str(), &st) == 0 && st.st_dev == own.st_dev && st.st_ino == own.st_ino)
                return platform::listed_folder_path(other);
        }
    std::error_code ec;
    const std::string real = std::filesystem::canonical(folder, ec).string();
    if (ec) return folder;
    // The listed folder that lies deepest on the disk holds it most closely.
    std::string best = folder;
    std::size_t best_depth = 0;
    for (const auto& other : listed) {
        const std::string other_real = std::filesystem::canonical(other, ec).string();
        if (ec) continue;
        const bool inside = real == other_real || (other_real == "/" ? real.front() == '/'
                                                                     : real.starts_with(other_real + "/"));
        if (!inside || other_real.size() < best_depth) continue;
        const std::string_view rest = std::string_view(real).substr(other_real == "/" ? 0 : other_real.size());
        best = other == "/" ? std::string(rest) : other + std::string(rest);
        best_depth = other_real.size();
    }
    return platform::listed_folder_path(best);
}

std::string folder_as_known(const std::string& folder, const std::vector<std::string>& known,
                            const std::vector<std::string>& listed) {
    std::error_code ec;
    const std::string real = std::filesystem::canonical(folder, ec).string();
    if (ec || real == "/") return folder;
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    std::vector<std::string> listed_prefixes;
    for (const auto& l : listed) {
        std::string p = platform::listed_folder_path(l);
        if (!p.ends_with('/')) p += '/';
        listed_prefixes.push_back(std::move(p));
    }
    std::map<std::string_view, std::size_t> files_in;  // by the folder a known path lies in
    for (const auto& path : known) {
        const std::size_t slash = path.rfind('/');
        if (path.empty() || path.front() != '/' || slash == std::string::npos || slash == 0) continue;
        if (path.starts_with(prefix)) return folder;
        if (std::any_of(listed_prefixes.begin(), listed_prefixes.end(),
                        [&](const std::string& p) { return path.starts_with(p); }))
            continue;
        ++files_in[std::string_view(path).substr(0, slash)];
    }
    std::map<std::string, std::size_t> spellings;
    for (const auto& [dir, files] : files_in) {
        const std::string dir_real = std::filesystem::canonical(std::string(dir), ec).string();
        if (ec) continue;
        if (dir_real != real && !dir_real.starts_with(real + "/")) continue;
        // The part below the folder is spelled alike both ways unless a link lies there too.
        const std::string_view below = std::string_view(dir_real).substr(real.size());
        if (!dir.ends_with(below) || dir.size() == below.size()) continue;
        spellings[std::string(dir.substr(0, dir.size() - below.size()))] += files;
    }
    std::string best = folder;
    std::size_t most = 0;
    for (const auto& [spelling, files] : spellings) {
        if (files <= most || std::filesystem::canonical(spelling, ec).string() != real || ec) continue;
        best = spelling;
        most = files;
    }
    return platform::listed_folder_path(best);
}

std::size_t scan_folder_into_library(LibraryDatabase& db, std::string_view folder, std::vector<std::string> extensions,
                                     ScanProgress& progress, bool* changed, std::vector<std::string>* rewritten,
                                     const std::function<void(const std::vector<std::string>&)>& before_rewrite,
                                     std::vector<std::pair<std::string, std::string>>* handed_over) {
    if (extensions.empty()) extensions = builtin_audio_extensions();
    // A folder moved away or on a drive that is not attached is not an empty folder: its
    // tracks stay as they are, and nothing is recorded.
    std::error_code ec;
    // A folder the user may not look into (its rights changed, another user's home) is
    // neither missing nor empty: the scan says so, and the tracks it had stay.
    const auto unreadable = [](int err) { return Error("Ordner kann nicht gelesen werden: " + os_error_text(err)); };
    if (!std::filesystem::is_directory(std::filesystem::path(std::string(folder)), ec)) {
        if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted) throw unreadable(ec.value());
        throw Error(fmt::format("Ordner nicht gefunden: {}", folder));
    }
    if (DIR* d = ::opendir(std::string(folder).c_str())) {
        ::closedir(d);
    } else if (const int err = errno; err == EACCES || err == EPERM) {
        throw unreadable(err);
    }
    std::string prefix(folder);
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    // A link from here into another music folder (or up to one that holds this one) leads to
    // that folder's tracks: followed, it gave each of them a second row. A folder inside
    // this one gives its files the paths this walk gives them.
    OtherMusicFolders others;
    for (const auto& listed : db.get_folders()) {
        std::string listed_prefix = platform::listed_folder_path(listed);
        if (listed_prefix.back() != '/') listed_prefix += '/';
        if (!listed_prefix.starts_with(prefix)) others.folders.push_back(listed);
    }
    // The rows below the folder are read from the store while the folder is walked.
    std::vector<StoredFile> stored;
    std::exception_ptr stored_error;
    std::thread query([&] {
        try {
            stored = db.files_below(prefix);
        } catch (...) {
            stored_error = std::current_exception();
        }
    });
    std::vector<std::string> tag_write_copies;
    std::vector<WalkedFile> walked;
    try {
        walked = walk_audio_files(folder, extensions, NonUtf8Paths::Skip, &tag_write_copies, &others);
    } catch (...) {
        query.join();
        throw;
    }
    query.join();
    if (stored_error) std::rethrow_exception(stored_error);
    // A tag write killed part way leaves its hidden copy; one whose writer is gone is removed.
    for (const auto& copy : tag_write_copies) audio::remove_stale_tag_write_copy(copy);
    const std::size_t n = walked.size();

    // What the walk did not meet and is gone loses its row, while its statistics stay in
    // the statistics store, so that a file that comes back finds its counts.
    std::vector<char> met(stored.size(), 0);

    // A file as the last scan saw it needs no reading: those are settled here, on this
    // thread, so that a rescan of an unchanged library hands the readers nothing.
    // The rows come in id order, and a scan writes its rows in walk order: in a library as
    // it was, each walked file is the row after the last one found, and the rows are
    // looked up by path only from the first file that is not.
    std::unordered_map<std::string_view, std::size_t> stored_at;
    auto stored_row = [&](const std::string& path, std::size_t expected) -> std::size_t {
        if (expected < stored.size() && stored[expected].path == path) return expected;
        if (stored_at.empty() && !stored.empty()) {
            stored_at.reserve(stored.size());
            for (std::size_t k = 0; k < stored.size(); ++k) stored_at.emplace(stored[k].path, k);
        }
        const auto it = stored_at.find(path);
        return it == stored_at.end() ? stored.size() : it->second;
    };
    std::vector<std::size_t> to_read;
    std::vector<char> new_path;  // per file to read
    std::vector<char> remarked(n, 0);  // per walked file: its row's mark is not the file's now
    std::vector<char> as_bytes(n, 0);  // per walked file: its row's path is stored as bytes
    std::size_t expected = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const WalkedFile& w = walked[i];
        const std::size_t k = stored_row(w.path, expected);
        if (k < stored.size()) {
            expected = k + 1;
            met[k] = 1;
            as_bytes[i] = stored[k].as_bytes;
            // A stick whose times moved with the clocks would otherwise be read whole.
            const bool same = stored[k].mark && same_file_version(*stored[k].mark, FileMark{w.size, w.changed_ns});
            // A row whose path is stored as bytes is written again all the same, for its
            // path to become text (see ScannedFile::path_as_bytes).
            if (same && !stored[k].as_bytes) continue;
            remarked[i] = stored[k].mark.has_value() && !same;
        }
        to_read.push_back(i);
        new_path.push_back(k == stored.size());
    }
    // A music folder that holds nothing at all is a mount point whose disk or share is away
    // (file_gone knows the listed folders), not a folder whose every file was deleted.
    // A file of a kind no longer accepted (the extensions changed since it was scanned) is
    // no longer music to the library, whether its disk is there or not: the walk passes it
    // over, and its row would stay for good.
    // A row made through a link the walk now leaves to another music folder is that
    // folder's track a second time, its file there or not.
    std::sort(others.passed_over.begin(), others.passed_over.end());
    // The passed-over link that `path` lies below (or is), or null.
    auto left_to_others = [&](const std::string& path) -> const std::string* {
        auto it = std::upper_bound(others.passed_over.begin(), others.passed_over.end(), path);
        if (it == others.passed_over.begin()) return nullptr;
        const std::string& p = *std::prev(it);
        return p == path || (p.back() == '/' && path.starts_with(p)) ? &p : nullptr;
    };
    std::vector<std::string> gone;
    for (std::size_t k = 0; k < stored.size(); ++k) {
        // A row stored as bytes that the walk did not meet is left to whoever wrote it: the
        // walk passes over paths that are not text, which such bytes may be.
        if (met[k] || stored[k].as_bytes) continue;
        const std::string& path = stored[k].path;
        if (!has_wanted_extension(path, extensions)) {
            gone.push_back(path);
        } else if (const std::string* link = left_to_others(path)) {
            // The file's path under the folder that holds it. While that folder's disk or
            // share is away (the link leads to an empty folder) the row waits to be handed
            // over; one whose file is not there with the folder's other files is gone.
            std::string own = folder_as_listed(path, others.folders);
            if (own != path && file_mark(own)) {
                gone.push_back(path);
                if (handed_over) handed_over->emplace_back(path, std::move(own));
            } else {
                std::error_code empty_ec;
                const bool away = link->back() == '/' && (std::filesystem::is_empty(*link, empty_ec) || empty_ec);
                if (!away && platform::file_gone(path)) gone.push_back(path);
            }
        } else if (platform::file_gone(path)) {
            gone.push_back(path);
        }
    }
    ScanState state(walked, to_read, progress);
    state.start();

    if (to_read.empty()) {
        state.finish(nullptr);
        if (changed) *changed = !gone.empty();
        if (gone.empty()) {
            // Nothing to write but the folder's scan time: touching every row would rewrite
            // the whole table (and its log) for a scan that found the library as it was.
            db.upsert_folder(folder);
            return n;
        }
    }

    // Files are read in parallel, on a thread of their own, while this one writes the
    // rows read so far; events and rows keep walk order.
    ScanReaders readers;
    if (!to_read.empty())
        readers.start([&](const std::atomic<bool>& stop) {
            // Each reader takes the next file in walk order, so that the files below the
            // cursor, the ones the writer can take, grow as fast as the reads go.
            std::atomic<std::size_t> next{0};
            const int threads = reader_threads();
            tbb::task_arena arena(threads);
            arena.execute([&] {
                tbb::parallel_for(0, threads, [&](int) {
                    for (std::size_t k; (k = next.fetch_add(1)) < to_read.size();) {
                        const std::size_t i = to_read[k];
                        std::optional<ScannedFile> f;
                        if (!stop.load(std::memory_order_relaxed)) f = read_file(walked[i], new_path[k]);
                        state.complete(k, i, std::move(f));
                    }
                });
            });
        }, [&](std::exception_ptr error) { state.finish(std::move(error)); });

    // A part is written once some file was read: a scan whose every read was refused and
    // that found nothing gone changes no row, as one that read nothing.
    const std::string scan_time = now_rfc3339();
    std::size_t written = 0;
    std::size_t taken = 0;  // files handed to the store
    std::size_t seen = 0;   // files looked at for a read row
    bool any_read = false;
    // A part's rows are let go on the task pool: their texts were made on the readers'
    // threads, and handing them back is time this thread would not write.
    tbb::task_group let_go;
    struct WaitForLetGo {
        tbb::task_group& g;
        ~WaitForLetGo() { g.wait(); }
    } wait_for_let_go{let_go};
    auto write_part = [&](std::size_t to, bool last) {
        std::vector<ScannedFile> files;
        std::vector<std::string> remarked_paths;
        files.reserve(to - taken);
        for (; taken < to; ++taken)
            if (auto f = state.take(taken)) {
                f->path_as_bytes = as_bytes[taken];
                if (remarked[taken]) remarked_paths.push_back(f->row.path);
                files.push_back(std::move(*f));
            }
        if (before_rewrite && !remarked_paths.empty()) before_rewrite(remarked_paths);
        if (rewritten) rewritten->insert(rewritten->end(), remarked_paths.begin(), remarked_paths.end());
        PartVersions versions;
        const ScanFileNow now = [&versions](const std::string& path) { return versions(path); };
        if (last) return db.write_folder_scan(files, scan_time, folder, gone, now);
        const std::size_t rows =
            db.write_folder_scan(files, scan_time, folder, {}, now, LibraryDatabase::ScanPart::middle);
        let_go.run([files = std::make_shared<std::vector<ScannedFile>>(std::move(files))] { files->clear(); });
        return rows;
    };
    for (;;) {
        const auto [cursor, finished] = state.wait_for(std::min(seen + kPartRows, n));
        for (; seen < cursor; ++seen) any_read = any_read || state.was_read(seen);
        if (finished) break;
        if (!any_read) continue;
        while (taken < cursor) written += write_part(std::min(cursor, taken + kMaxPartRows), false);
    }
    readers.join();
    if (auto error = state.error()) std::rethrow_exception(error);
    if (changed) *changed = any_read || !gone.empty();
    if (!any_read && gone.empty()) {
        db.upsert_folder(folder);
        std::size_t rows = 0;
        for (std::size_t i = 0; i < n; ++i) rows += state.unchanged(i);
        return rows;
    }
    // What is left, the rows of gone files and the folder's row: the scan's last part.
    while (n - taken > kMaxPartRows) written += write_part(taken + kMaxPartRows, false);
    written += write_part(n, true);
    return written;
}

}  // namespace mavelin::library
