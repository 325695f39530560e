#pragma once
// A database's write-ahead log tied to its file. SQLite applies whatever valid log lies
// beside a database file: another database's log copied across, an older copy of the
// file's own log, or its log beside a file restored from a backup. Copies, moves and
// restores carry the file, its log and anything beside them separately, so only what the
// file and the log hold can say whether they belong together: a tied connection keeps a
// one-row table in the database (kLogTieTable) with a generation, raised by a random step
// just before every checkpoint the connection runs, and the base, the generation the file
// held when the log's current round began (written at the round's first commit). A log
// belongs on its file when the file alone holds the round's base, or a row of this round (its
// base the same) with a generation up to the one the log ends with: the file is then the
// round's start plus pages this round's checkpoints copied, and the whole log on top of it
// is exact. judge_log() reads both before anything opens the file again.
//
// A mark beside the file, "<file>.logtie", names the log the connection writes (the salts
// of the log's header, which change with every new round of the log), whether a checkpoint
// is under way and how far checkpoints got. It can be copied, restored or swapped apart from
// the file, so it only adds what it knows of the log's very round (an older copy of it), and
// decides alone where the table cannot: the round that made the table (its round, not the
// file's stamp), a store of an earlier version or a file that does not read (as that
// version judged, by its stamp of the file's inode, size and time too). It is written when the
// connection is tied, after every commit whose log or file changed, and around every
// checkpoint the connection runs (the automatic ones included, which the tie takes over
// from SQLite) and around its closing. Nothing here throws once the tie is made; a write
// that fails leaves the log judged by what is there.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace mavelin::sqlite {

class Connection;

inline constexpr std::string_view kLogTieSuffix = ".logtie";
// The tie's table in every tied database.
inline constexpr std::string_view kLogTieTable = "log_tie_state";

// Ties the connection's log to its main file. Call right after opening a long-lived,
// read-write connection in WAL mode, before it writes: when the log is empty, the tie
// writes one unchanged page so that the log's header exists before the first real commit.
// Throws sqlite::Error when the file cannot be read.
void tie_log_to_file(Connection& conn);

enum class LogVerdict {
    no_log,    // no log with frames beside the file
    unmarked,  // a log, but no readable mark (a file of an earlier version, or an untied writer)
    in_use,    // another connection (of any process) has the database open: not for us to judge
    own,       // the log the file's connection wrote
    foreign,   // any other log
};

struct LogJudgement {
    LogVerdict verdict = LogVerdict::no_log;
    std::string reason;  // for foreign: why, as a clause for a log line
};

// Judges the log beside `db` by the tie's table as the file alone and the file with its log
// hold it, and by its mark where the table does not tell. Reads the database read-only (the
// file is not changed), and for a foreign log looks at the "-shm" index; holds nothing
// afterwards. Closing the index's descriptor would drop SQLite's locks on it in this
// process, so a foreign verdict must not meet a connection of this process to `db` (its own
// log is never foreign).
LogJudgement judge_log(const std::filesystem::path& db);

// A tied connection's side of the tie, held and called by the Connection only, on the
// thread that uses the connection (under whatever lock guards it).
class LogTie {
public:
    LogTie(std::filesystem::path db, sqlite3* conn, int mark_fd, int autocheckpoint_pages) noexcept;
    ~LogTie();
    LogTie(const LogTie&) = delete;
    LogTie& operator=(const LogTie&) = delete;

    int autocheckpoint_pages() const noexcept { return autocheckpoint_; }
    void set_autocheckpoint_pages(int pages) noexcept { autocheckpoint_ = pages; }
    // After a commit that left `frames` frames in the log: checkpoints when the log has
    // reached the automatic limit, and marks what changed.
    void committed(sqlite3* db, int frames) noexcept;
    // Bracket a checkpoint (or the closing, which may checkpoint): the generation is raised
    // first (outside a transaction), so that the file the checkpoint writes holds a generation
    // no older copy of the log reaches; the mark says a checkpoint is under way until
    // end_checkpoint, and the mark's lock is held in between, so that no other tied
    // connection marks a file half copied as whole. `folded`: the frames of this round of the
    // log now in the file, nullopt when unknown.
    void begin_checkpoint() noexcept;
    void end_checkpoint(std::optional<std::int64_t> folded) noexcept;
    // Writes the mark now.
    void mark() noexcept;
    // Right after tying: makes the table, starts a round of the log when it is empty, and
    // marks.
    void start() noexcept;

    struct State;

private:
    void write_mark(bool checkpointing, std::optional<std::int64_t> folded) noexcept;
    // The tie's own statements, which its commit hook passes over.
    bool write(const char* sql, std::optional<std::int64_t> a = std::nullopt,
               std::optional<std::int64_t> b = std::nullopt) noexcept;
    // Raises the generation, so that the file the coming checkpoint writes holds one of its own.
    void raise_generation() noexcept;
    // Writes the base when the log is in a round no tied connection has written it for.
    // `before`: the generation before the round's first commit, when not the current one.
    void note_round(const State& now, std::optional<std::int64_t> before = std::nullopt) noexcept;

    std::filesystem::path db_;
    sqlite3* conn_;
    int fd_;
    bool writing_ = false;
    std::uint64_t round_ = 0;  // the log's round whose base is known to be written
    int autocheckpoint_;
    std::unique_ptr<State> last_;
};

}  // namespace mavelin::sqlite
