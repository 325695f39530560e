#include "recommendation_evaluation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/os_error.hpp"
#include "lib/sqlite/database.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "ml/feature_store.hpp"
#include "ml/predictor.hpp"
#include "platform/folders.hpp"
#include "settings/db_dir.hpp"
#include "settings/db_files.hpp"
#include "stats/query_rows.hpp"
#include "stats/stats_database.hpp"

namespace mavelin::cli {

namespace fs = std::filesystem;

namespace {

struct RatingSnapshot {
    std::vector<std::string> favourites;  // byte order
    std::map<std::string, std::uint32_t> play_counts;
};

// Ctrl+C, a kill or a closing terminal ends the run at once, and the copies of the user's
// listening data must not stay behind in the temporary folder (nor block a later run that
// gets the same process number). The handler may use only calls that are safe in a signal
// handler, so the path waits ready in a fixed buffer and the folder is read with the bare
// system call.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
char g_working_folder[PATH_MAX];
struct sigaction g_previous_actions[std::size(kStopSignals)];
bool g_stop_actions_set = false;

void remove_working_folder_and_stop(int sig) {
    const int saved_errno = errno;
    // A fold that is just writing its copy may add a file between the reading and rmdir.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int dir = ::open(g_working_folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) break;
        alignas(struct dirent64) char entries[4096];
        long n;
        while ((n = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
            for (long at = 0; at < n;) {
                const auto* e = reinterpret_cast<const struct dirent64*>(entries + at);
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    ::unlinkat(dir, e->d_name, 0);
                at += e->d_reclen;
            }
        }
        ::close(dir);
        if (::rmdir(g_working_folder) == 0 || errno != ENOTEMPTY) break;
    }
    // The run still ends by the signal, as a script that sent it or pressed Ctrl+C expects.
    ::signal(sig, SIG_DFL);
    errno = saved_errno;
    ::raise(sig);
}

void remove_working_folder_on_stop(const fs::path& path) {
    const std::string& text = path.native();
    if (text.size() >= sizeof g_working_folder) return;
    std::memcpy(g_working_folder, text.c_str(), text.size() + 1);
    struct sigaction action {};
    action.sa_handler = remove_working_folder_and_stop;
    sigemptyset(&action.sa_mask);
    for (int sig : kStopSignals) sigaddset(&action.sa_mask, sig);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
        ::sigaction(kStopSignals[i], nullptr, &g_previous_actions[i]);
        // A signal the caller has the run ignore (a job started in the background with "&"
        // ignores Ctrl+C) stays ignored.
        const bool ignored =
            !(g_previous_actions[i].sa_flags & SA_SIGINFO) && g_previous_actions[i].sa_handler == SIG_IGN;
        if (!ignored) ::sigaction(kStopSignals[i], &action, nullptr);
    }
    g_stop_actions_set = true;
}

void restore_stop_actions() {
    if (!std::exchange(g_stop_actions_set, false)) return;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i)
        ::sigaction(kStopSignals[i], &g_previous_actions[i], nullptr);
}

constexpr std::string_view kWorkingFolderPrefix = "mavelin-eval-";

// A run ended outright (a crash, the out-of-memory killer, kill -9) could not remove its
// folder, and the copies of the store in it stay until someone does: the folders of this
// user's runs whose process is gone go before a new run makes its own. One whose number a
// running process has now is left, whoever that is.
void remove_folders_of_ended_runs(const fs::path& base) {
    std::error_code ec;
    std::vector<fs::path> ended;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kWorkingFolderPrefix)) continue;
        const std::string_view digits = std::string_view(name).substr(kWorkingFolderPrefix.size());
        pid_t pid = 0;
        const auto [rest, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
        if (err != std::errc() || rest != digits.data() + digits.size() || pid <= 0 || pid == ::getpid()) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
        ended.push_back(it->path());
    }
    for (const auto& folder : ended) fs::remove_all(folder, ec);
}

// Removes the working folder when the run ends, whatever the outcome, also when a stop
// signal ends it; only ever a folder this run created.
class WorkingFolder {
public:
    static Result<std::unique_ptr<WorkingFolder>> create() {
        fs::path base = platform::temp_dir();
        std::error_code ec;
        fs::create_directories(base, ec);
        remove_folders_of_ended_runs(base);
        fs::path path = base / (std::string(kWorkingFolderPrefix) + std::to_string(::getpid()));
        // A stop signal between the folder's making and the handler's setting would end the
        // run by the default action and leave the folder: it waits until the handler is in
        // place, which then removes the folder.
        sigset_t stops, previous;
        sigemptyset(&stops);
        for (int sig : kStopSignals) sigaddset(&stops, sig);
        ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
        // mkdir never follows a link in the last component and fails on anything present.
        const int made = ::mkdir(path.c_str(), 0700);
        const int err = errno;
        if (made == 0) remove_working_folder_on_stop(path);
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (made != 0) {
            if (err == EEXIST)
                return fail("Arbeitsordner " + path.string() +
                            " besteht bereits und wurde nicht von diesem Lauf angelegt; bitte entfernen");
            return fail(os_error_text(err));
        }
        return std::unique_ptr<WorkingFolder>(new WorkingFolder(std::move(path)));
    }
    ~WorkingFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
        restore_stop_actions();
    }
    const fs::path& path() const noexcept { return path_; }

private:
    explicit WorkingFolder(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

Result<void> copy_database_file(const fs::path& source, const fs::path& target) {
    // A pipe named as the store would hold the copy's opening for good, waiting for a writer.
    if (auto why = stats::stats_file_refusal(source)) return fail(*why);
    std::error_code ec;
    fs::remove(target, ec);
    settings::CopyStep step{};
    if (auto r = settings::vacuum_into_copy(source, target, step); !r) {
        if (step == settings::CopyStep::open_source) return fail(source.string() + ": " + r.error());
        return fail("Kopie anlegen: " + r.error());
    }
    return {};
}

// base.db is a compact snapshot in rollback-journal mode that no connection holds once its
// favourites are read, and nothing writes it, so a fold's copy is its bytes as they are: a
// file copy instead of a second VACUUM INTO, which would rebuild every table and index of
// the same content for each fold. The locked and synced copy of the backups would guard
// against writers and crashes that cannot touch this private file, and would force to disk
// a file that is deleted seconds later.
Result<void> copy_base_file(const fs::path& base, const fs::path& target) {
    std::error_code ec;
    fs::remove(target, ec);
    if (auto err = settings::files::copy_bytes(base, target)) return fail("Kopie anlegen: " + *err);
    return {};
}

template <class T>
std::optional<T> integer_in_range(const sqlite::Statement& st, int col) {
    if (st.type(col) != sqlite::ColumnType::Integer) return std::nullopt;
    auto v = st.i64(col);
    if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(v);
}

Result<RatingSnapshot> load_rating_snapshot(const fs::path& db) {
    RatingSnapshot snap;
    std::optional<sqlite::Statement> st;
    sqlite::Connection conn;
    try {
        conn = sqlite::Connection::open(db.string(), {.read_only = true, .create = false, .pragmas = false});
        st.emplace(conn.prepare("SELECT path, rating, play_count FROM track_stats"));
    } catch (const sqlite::Error& e) {
        return fail(e.what());
    }
    try {
        while (st->step()) {
            if (st->type(0) != sqlite::ColumnType::Text) continue;
            // Read as the engine reads the row: a NULL play count is none, a rating NULL or
            // below none is unrated, one above the column's range is its top.
            auto plays = st->is_null(2) ? std::optional<std::uint32_t>(0) : integer_in_range<std::uint32_t>(*st, 2);
            if (!plays) continue;
            const auto rating = stats::stored_rating(*st, 1);
            std::string path = st->text(0);
            if (rating > 3) snap.favourites.push_back(path);
            snap.play_counts[std::move(path)] = *plays;
        }
    } catch (const sqlite::Error&) {
        // A row that cannot be stepped ends the reading; the rows so far are used.
    }
    std::sort(snap.favourites.begin(), snap.favourites.end());
    return snap;
}

constexpr const char* kColdStatements[] = {
    "UPDATE track_stats SET rating = 0, play_count = 0, skip_count = 0, complete_count = 0,\n"
    "total_play_time = 0, last_played = NULL WHERE path IN (SELECT path FROM hidden)",
    "DELETE FROM play_sessions WHERE path IN (SELECT path FROM hidden)",
    "DELETE FROM playback_events WHERE path IN (SELECT path FROM hidden)",
    "DELETE FROM track_transitions WHERE from_path IN (SELECT path FROM hidden) OR to_path IN (SELECT path FROM "
    "hidden)",
};
constexpr const char* kWarmStatements[] = {
    "UPDATE track_stats SET rating = 0 WHERE path IN (SELECT path FROM hidden)",
};

// The fold copy is private, and whatever the outcome of its hiding it is deleted with the
// working folder: a failed hiding ends the run before anything reads the copy. So the
// hiding needs no rollback journal at all, and no syncing; a journal, even in memory,
// would first copy every page the hiding changes, and on a large store the deletions touch
// nearly every page of the sessions and their indexes. A large cache spares it many writes
// of spilled pages, and mapped reads spare a system call per page. None of it changes what
// a committed copy holds.
constexpr const char* kHidingSettings =
    "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA cache_size = -262144; "
    "PRAGMA mmap_size = 1073741824";

Result<void> hide_favourites(const fs::path& copy, std::span<const std::string> hidden, EvalMode mode) {
    sqlite::Connection conn;
    try {
        conn = sqlite::Connection::open(copy.string(), {.pragmas = false});
    } catch (const sqlite::Error& e) {
        return fail(e.what());
    }
    try {
        conn.exec(kHidingSettings);
        conn.exec("BEGIN DEFERRED");
        conn.exec("CREATE TEMP TABLE hidden (path TEXT PRIMARY KEY)");
        auto insert = conn.prepare("INSERT OR IGNORE INTO hidden VALUES (?1)");
        for (const auto& path : hidden) {
            insert.bind(1, path);
            insert.run();
            insert.reset();
        }
        std::span<const char* const> statements =
            mode == EvalMode::Cold ? std::span<const char* const>(kColdStatements) : std::span<const char* const>(kWarmStatements);
        for (const char* sql : statements) {
            try {
                conn.exec(sql);
            } catch (const sqlite::Error& e) {
                // A copy without that table has nothing of the hidden tracks to remove.
                if (std::string_view(e.what()).find("no such table") == std::string_view::npos) throw;
            }
        }
        conn.exec("COMMIT");
    } catch (const sqlite::Error& e) {
        // Without a journal a rollback cannot restore the pages already written; closing
        // the connection ends the transaction and the copy is deleted unread.
        return fail(e.what());
    }
    return {};
}

struct EngineRanking {
    std::vector<std::string> paths;
    std::size_t feature_tracks = 0;
};

Result<EngineRanking> engine_ranking(const fs::path& copy, EvalWeights weights,
                                     const std::unordered_set<std::string>& visible) {
    std::shared_ptr<stats::StatsDatabase> db;
    try {
        // The copy is used as it stands: no pragma, schema or migration.
        auto conn = sqlite::Connection::open(copy.string(), {.pragmas = false});
        db = std::make_shared<stats::StatsDatabase>(std::make_shared<sqlite::Database>(std::move(conn)));
    } catch (const sqlite::Error& e) {
        return fail(e.what());
    }
    EngineRanking out;
    try {
        auto features = std::make_shared<ml::SharedFeatureStore>();
        features->write([&](ml::FeatureStore& s) { ml::build_feature_store(s, *db); });
        out.feature_tracks = features->read([](const ml::FeatureStore& s) { return s.size(); });
        ml::MusicPredictor predictor(db, features);
        if (weights == EvalWeights::Standard) predictor.set_scoring_weights(ml::ScoringWeights{});
        for (auto& t : ml::predict_top_tracks(predictor, std::numeric_limits<std::size_t>::max()))
            if (!visible.contains(t.path)) out.paths.push_back(std::move(t.path));
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return out;
}

std::vector<std::string> most_played_ranking(const RatingSnapshot& snap, const std::unordered_set<std::string>& visible) {
    std::vector<std::pair<std::string, std::uint32_t>> rows;
    for (const auto& [path, plays] : snap.play_counts)
        if (!visible.contains(path)) rows.emplace_back(path, plays);
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first < b.first;
    });
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(std::move(r.first));
    return out;
}

std::uint64_t xorshift64star(std::uint64_t& x) noexcept {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    return x * 0x2545F4914F6CDD1DULL;
}

}  // namespace

std::vector<std::string> shuffled_favourites(std::vector<std::string> list, std::uint64_t seed) {
    std::uint64_t state = seed == 0 ? 1 : seed;
    for (std::size_t m = list.size(); m >= 2; --m) {
        std::size_t j = static_cast<std::size_t>(xorshift64star(state) % m);
        std::swap(list[m - 1], list[j]);
    }
    return list;
}

std::vector<std::string> fold_members(std::span<const std::string> shuffled, std::uint64_t folds, std::uint64_t fold) {
    std::vector<std::string> out;
    for (std::size_t p = 0; p < shuffled.size(); ++p)
        if (p % folds == fold) out.push_back(shuffled[p]);
    return out;
}

RankingMetrics fold_recall_and_mrr(std::span<const std::string> ranking,
                                   const std::unordered_set<std::string>& hidden, std::span<const std::uint64_t> ks) {
    RankingMetrics m;
    m.recall_at_k.assign(ks.size(), 0.0);
    if (hidden.empty()) return m;
    std::vector<std::uint64_t> ranks;
    for (std::size_t i = 0; i < ranking.size(); ++i)
        if (hidden.contains(ranking[i])) ranks.push_back(i + 1);
    const double h = static_cast<double>(hidden.size());
    for (std::size_t k = 0; k < ks.size(); ++k)
        m.recall_at_k[k] =
            static_cast<double>(std::count_if(ranks.begin(), ranks.end(), [&](auto r) { return r <= ks[k]; })) / h;
    double sum = 0.0;
    for (auto r : ranks) sum += 1.0 / static_cast<double>(r);
    m.mrr = sum / h;
    return m;
}

std::uint64_t whole_percent(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return 0;
    if (part == 0 || part >= whole) return part == 0 ? 0 : 100;
    const auto shown =
        static_cast<std::uint64_t>(std::llround(static_cast<double>(part) * 100.0 / static_cast<double>(whole)));
    return std::clamp<std::uint64_t>(shown, 1, 99);
}

RankingMetrics random_recall_expectation(std::uint64_t n, std::span<const std::uint64_t> ks) {
    RankingMetrics m;
    m.recall_at_k.assign(ks.size(), 0.0);
    if (n == 0) return m;
    const double dn = static_cast<double>(n);
    for (std::size_t k = 0; k < ks.size(); ++k) m.recall_at_k[k] = static_cast<double>(std::min(ks[k], n)) / dn;
    double harmonic = 0.0;
    for (std::uint64_t i = 1; i <= n; ++i) harmonic += 1.0 / static_cast<double>(i);
    m.mrr = harmonic / dn;
    return m;
}

RankingMetrics mean_over_folds(const EvalReport& report, Ranking which, std::size_t k_count) {
    RankingMetrics mean;
    mean.recall_at_k.assign(k_count, 0.0);
    const double d = static_cast<double>(std::max<std::size_t>(report.fold_results.size(), 1));
    for (const auto& f : report.fold_results) {
        const RankingMetrics& m = which == Ranking::Model ? f.model : which == Ranking::MostPlayed ? f.most_played : f.random;
        for (std::size_t k = 0; k < k_count && k < m.recall_at_k.size(); ++k) mean.recall_at_k[k] += m.recall_at_k[k] / d;
        mean.mrr += m.mrr / d;
    }
    return mean;
}

namespace {

// Folds evaluated side by side; each holds a copy of the store on disk while it runs.
constexpr std::uint64_t kFoldsAtOnce = 3;

// The temporary folder is often a disk in memory of limited size, where a copy of a large
// store for each fold at once would fill it and end a run that one after another has room
// for: side by side only as many folds as there is room for, and at least one.
std::uint64_t folds_side_by_side(const fs::path& work, const fs::path& base, std::uint64_t folds) {
    for (auto width = std::min(folds, kFoldsAtOnce); width > 1; --width)
        if (!settings::no_room_for_copies(std::vector<fs::path>(width, base), work)) return width;
    return 1;
}

struct FoldOutcome {
    FoldResult result;
    std::uint64_t stats_track_count = 0;
    std::uint64_t feature_track_count = 0;
};

Result<FoldOutcome> run_fold(const fs::path& work, const fs::path& base, std::span<const std::string> favourites,
                             const std::vector<std::string>& hidden_list, std::uint64_t f, const EvalOptions& options) {
    const std::unordered_set<std::string> hidden(hidden_list.begin(), hidden_list.end());
    std::unordered_set<std::string> visible;
    for (const auto& p : favourites)
        if (!hidden.contains(p)) visible.insert(p);

    const fs::path copy = work / ("fold" + std::to_string(f) + ".db");
    if (auto r = copy_base_file(base, copy); !r) return fail(r.error());
    if (auto r = hide_favourites(copy, hidden_list, options.mode); !r) return fail(r.error());
    auto snap = load_rating_snapshot(copy);
    if (!snap) return fail(snap.error());

    auto engine = engine_ranking(copy, options.weights, visible);
    std::error_code ec;
    fs::remove(copy, ec);
    if (!engine) return fail(engine.error());

    FoldOutcome out;
    out.stats_track_count = snap.value().play_counts.size();
    out.feature_track_count = engine.value().feature_tracks;
    const auto& model_ranking = engine.value().paths;
    const auto played = most_played_ranking(snap.value(), visible);
    FoldResult& result = out.result;
    result.hidden_count = hidden_list.size();
    result.returned_count = static_cast<std::uint64_t>(
        std::count_if(model_ranking.begin(), model_ranking.end(), [&](const auto& p) { return hidden.contains(p); }));
    result.candidate_count = played.size();
    result.model = fold_recall_and_mrr(model_ranking, hidden, options.ks);
    result.most_played = fold_recall_and_mrr(played, hidden, options.ks);
    result.random = random_recall_expectation(result.candidate_count, options.ks);
    return out;
}

}  // namespace

Result<EvalReport> run_recommendation_evaluation(const fs::path& db_path, const EvalOptions& options) {
    auto folder = WorkingFolder::create();
    if (!folder) return fail(folder.error());
    const fs::path& work = folder.value()->path();
    const fs::path base = work / "base.db";
    if (auto r = copy_database_file(db_path, base); !r) return fail(r.error());
    auto base_snap = load_rating_snapshot(base);
    if (!base_snap) return fail(base_snap.error());
    const auto& favourites = base_snap.value().favourites;

    EvalReport report;
    report.favourite_count = favourites.size();
    const std::uint64_t folds = std::max<std::uint64_t>(options.folds, 2);
    if (favourites.size() < folds)
        return fail("Zu wenige Lieblingstitel (4★/5★): " + std::to_string(favourites.size()) + " — mindestens " +
                    std::to_string(folds) + " nötig.");
    const auto shuffled = shuffled_favourites(favourites, options.seed);

    // The folds are independent (each on a copy of its own), so a few run side by side: the
    // hiding is SQLite work on one file that no other fold touches. Results are taken in
    // fold order, and the first fold that failed gives the error, as one after another.
    std::vector<std::optional<Result<FoldOutcome>>> outcomes(folds);
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> first_failed{folds};
    const auto work_folds = [&] {
        for (std::uint64_t f = next++; f < folds; f = next++) {
            // A fold after one that failed would not be reported.
            if (f > first_failed.load()) continue;
            auto outcome = run_fold(work, base, favourites, fold_members(shuffled, folds, f), f, options);
            if (!outcome) {
                auto seen = first_failed.load();
                while (f < seen && !first_failed.compare_exchange_weak(seen, f)) {
                }
            }
            outcomes[f] = std::move(outcome);
        }
    };
    {
        std::vector<std::jthread> workers;
        const auto width = folds_side_by_side(work, base, folds);
        for (std::uint64_t i = 1; i < width; ++i) workers.emplace_back(work_folds);
        work_folds();
    }
    for (std::uint64_t f = 0; f < folds; ++f) {
        auto& outcome = *outcomes[f];
        if (!outcome) return fail(outcome.error());
        if (f == 0) {
            report.stats_track_count = outcome.value().stats_track_count;
            report.feature_track_count = outcome.value().feature_track_count;
        }
        report.fold_results.push_back(std::move(outcome.value().result));
    }
    return report;
}

}  // namespace mavelin::cli
