#pragma once
// A database's write-ahead log tied to its file. SQLite applies whatever valid log lies
// beside a database file: another database's log copied across, an older copy of the
// file's own log, or its log beside a file restored from a backup. A tied connection keeps
// a mark beside the file, "<file>.logtie", naming the log it writes (the salts of the log's
// header, which change with every new round of the log) and the file that log belongs to
// (inode, size and modification time as the last checkpoint left them). judge_log() reads
// that mark before anything opens the file again.
//
// The mark is written when the connection is tied, after every commit whose log or file
// changed, and around every checkpoint the connection runs (the automatic ones included,
// which the tie takes over from SQLite) and around its closing. Nothing here throws once
// the tie is made; a mark that cannot be written leaves the log unjudged (see "unmarked").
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

// Judges the log beside `db` by its mark. Opens the log and the mark, and for a foreign log
// the "-shm" index, never the database file itself, and holds nothing afterwards. Closing
// the index's descriptor would drop SQLite's locks on it in this process, so a foreign
// verdict must not meet a connection of this process to `db` (its own log is never foreign).
LogJudgement judge_log(const std::filesystem::path& db);

// A tied connection's side of the tie, held and called by the Connection only, on the
// thread that uses the connection (under whatever lock guards it).
class LogTie {
public:
    LogTie(std::filesystem::path db, int mark_fd, int autocheckpoint_pages) noexcept;
    ~LogTie();
    LogTie(const LogTie&) = delete;
    LogTie& operator=(const LogTie&) = delete;

    int autocheckpoint_pages() const noexcept { return autocheckpoint_; }
    void set_autocheckpoint_pages(int pages) noexcept { autocheckpoint_ = pages; }
    // After a commit that left `frames` frames in the log: checkpoints when the log has
    // reached the automatic limit, and marks what changed.
    void committed(sqlite3* db, int frames) noexcept;
    // Bracket a checkpoint (or the closing, which may checkpoint): the mark says a checkpoint
    // is under way until end_checkpoint, and the mark's lock is held in between, so that no
    // other tied connection marks a file half copied as whole. `folded`: the frames of this
    // round of the log now in the file, nullopt when unknown.
    void begin_checkpoint() noexcept;
    void end_checkpoint(std::optional<std::int64_t> folded) noexcept;
    // Writes the mark now.
    void mark() noexcept;

    struct State;

private:
    void write_mark(bool checkpointing, std::optional<std::int64_t> folded) noexcept;

    std::filesystem::path db_;
    int fd_;
    int autocheckpoint_;
    std::unique_ptr<State> last_;
};

}  // namespace mavelin::sqlite
