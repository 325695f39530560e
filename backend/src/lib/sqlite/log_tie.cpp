#include "lib/sqlite/log_tie.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include "core/regular_file.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace mavelin::sqlite {

namespace fs = std::filesystem;

// What the mark says, and what a look at the files finds.
struct LogTie::State {
    struct Header {
        std::uint32_t salt1 = 0, salt2 = 0, page_size = 0;
        bool same_round(const Header& o) const noexcept { return salt1 == o.salt1 && salt2 == o.salt2; }
        std::uint64_t round() const noexcept { return (std::uint64_t(salt1) << 32) | salt2; }
    };
    struct Stamp {
        std::uint64_t inode = 0, size = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const Stamp&) const = default;
    };
    std::optional<Header> log;  // the log's header as last seen (kept while the log is empty)
    std::int64_t frames = 0;    // frames the log held (not part of the mark's text)
    bool emptied = true;        // the log held no frame when last seen
    std::int64_t folded = 0;    // frames of this round that a checkpoint copied into the file
    Stamp file;
    bool checkpointing = false;

    bool same_sight(const State& o) const noexcept {
        return log.has_value() == o.log.has_value() && (!log || log->same_round(*o.log)) && frames == o.frames &&
               emptied == o.emptied && file == o.file;
    }
};

namespace {

using State = LogTie::State;

constexpr std::uint32_t kLogMagic = 0x377f0682;  // the low bit names the checksum's byte order
constexpr std::size_t kLogHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
// SQLite's DMS byte in the "-shm" index: every connection holds a shared lock on it while open.
constexpr off_t kIndexInUseByte = 128;

fs::path side(const fs::path& db, std::string_view suffix) {
    fs::path p = db;
    p += std::string(suffix);
    return p;
}

std::uint32_t big_endian(const unsigned char* p) noexcept {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// The log's header and frame count; no header when the log is missing, short or not a log.
// A regular file opened for reading (a FIFO or device under that name is not waited on).
std::optional<RegularFile> open_regular(const fs::path& p) noexcept {
    try {
        return RegularFile(p.string());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The log's header and frame count; no header when the log is missing, short or not a log.
void look_at_log(const fs::path& db, State& s) noexcept {
    s.frames = 0;
    const auto file = open_regular(side(db, "-wal"));
    std::array<unsigned char, kLogHeaderSize> head{};
    if (file && file->size() >= kLogHeaderSize &&
        ::pread(file->fd(), head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
        (big_endian(head.data()) & ~1u) == kLogMagic) {
        State::Header h{big_endian(head.data() + 16), big_endian(head.data() + 20), big_endian(head.data() + 8)};
        if (h.page_size >= 512)
            s.frames = static_cast<std::int64_t>((file->size() - kLogHeaderSize) / (kFrameHeaderSize + h.page_size));
        if (!s.log || !s.log->same_round(h)) s.folded = 0;
        s.log = h;
    }
    s.emptied = s.frames == 0;
}

bool stamp_file(const fs::path& db, State::Stamp& out) noexcept {
    struct stat st {};
    if (::stat(db.c_str(), &st) != 0) return false;
    out = {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size), mtime_ns_of(st)};
    return true;
}

// Version 1 marks (of the version before the tie's table) read the same.
constexpr int kMarkVersion = 2;

std::string mark_text(const State& s) {
    std::string out = fmt::format("logtie {}\n", kMarkVersion);
    out += s.log ? fmt::format("log {} {} {}\n", s.log->salt1, s.log->salt2, s.log->page_size) : "log none\n";
    out += fmt::format("emptied {}\nfolded {}\nfile {} {} {}\ncheckpointing {}\n", s.emptied ? 1 : 0, s.folded,
                       s.file.inode, s.file.size, s.file.mtime_ns, s.checkpointing ? 1 : 0);
    return out;
}

std::optional<State> parse_mark(const std::string& text) {
    std::istringstream in(text);
    std::string word, value;
    State s;
    int version = 0, emptied = -1, checkpointing = -1;
    if (!(in >> word >> version) || word != "logtie" || version < 1 || version > kMarkVersion) return std::nullopt;
    if (!(in >> word >> value) || word != "log") return std::nullopt;
    if (value != "none") {
        State::Header h;
        try {
            h.salt1 = static_cast<std::uint32_t>(std::stoul(value));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (!(in >> h.salt2 >> h.page_size)) return std::nullopt;
        s.log = h;
    }
    if (!(in >> word >> emptied) || word != "emptied") return std::nullopt;
    if (!(in >> word >> s.folded) || word != "folded") return std::nullopt;
    if (!(in >> word >> s.file.inode >> s.file.size >> s.file.mtime_ns) || word != "file") return std::nullopt;
    if (!(in >> word >> checkpointing) || word != "checkpointing") return std::nullopt;
    if ((emptied != 0 && emptied != 1) || (checkpointing != 0 && checkpointing != 1)) return std::nullopt;
    s.emptied = emptied == 1;
    s.checkpointing = checkpointing == 1;
    return s;
}

std::optional<State> read_mark(int fd) {
    std::string text(512, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    if (n <= 0) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    return parse_mark(text);
}

// Another connection holds the database open: its lock on the index's in-use byte shows it.
// An open-file-description test also sees this process's own connections.
bool index_in_use(const fs::path& db) noexcept {
    const auto fd = open_regular(side(db, "-shm"));
    if (!fd) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kIndexInUseByte;
    probe.l_len = 1;
    if (::fcntl(fd->fd(), F_OFD_GETLK, &probe) != 0) return false;
    return probe.l_type != F_UNLCK;
}

int on_commit(void* tie, sqlite3* db, const char*, int frames) {
    static_cast<LogTie*>(tie)->committed(db, frames);
    return SQLITE_OK;
}

// The first column of the first row, read through the raw handle (the tie has no Connection).
std::optional<std::int64_t> query_one(sqlite3* db, const char* sql) noexcept {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return std::nullopt;
    }
    std::optional<std::int64_t> out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_INTEGER) out = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return out;
}

// The generation starts at random, so that unrelated stores never share a range, and grows by
// random steps, so that two copies of one store that both go on part ways. 2^62 leaves room
// for 2^30 steps.
// `round`: the log's round (its two salts) that `base` was written for.
constexpr const char* kCreateTieTable =
    "CREATE TABLE IF NOT EXISTS log_tie_state (generation INTEGER NOT NULL, base INTEGER NOT NULL, round INTEGER NOT NULL)";
// The first round's base is the start itself: a file that holds no row yet is judged by the
// mark's round.
constexpr const char* kFirstTieRow =
    "INSERT INTO log_tie_state SELECT g, g, 0 FROM (SELECT random() & 0x3fffffffffffffff AS g) "
    "WHERE NOT EXISTS (SELECT 1 FROM log_tie_state)";
constexpr const char* kRaiseGeneration = "UPDATE log_tie_state SET generation = generation + 1 + (random() & 0xffffffff)";

}  // namespace

LogTie::LogTie(fs::path db, sqlite3* conn, int mark_fd, int autocheckpoint_pages) noexcept
    : db_(std::move(db)), conn_(conn), fd_(mark_fd), autocheckpoint_(autocheckpoint_pages),
      last_(std::make_unique<State>()) {}

LogTie::~LogTie() {
    if (fd_ >= 0) ::close(fd_);
}

void LogTie::write_mark(bool checkpointing, std::optional<std::int64_t> folded) noexcept {
    State now = *last_;
    look_at_log(db_, now);
    if (!stamp_file(db_, now.file)) return;
    if (folded) now.folded = *folded;
    now.checkpointing = checkpointing;
    try {
        const auto text = mark_text(now);
        if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
        (void)::ftruncate(fd_, static_cast<off_t>(text.size()));
    } catch (const std::exception&) {
        return;
    }
    *last_ = now;
}

void LogTie::mark() noexcept {
    if (::flock(fd_, LOCK_EX) != 0) return;
    write_mark(false, std::nullopt);
    (void)::flock(fd_, LOCK_UN);
}

bool LogTie::write(const char* sql, std::optional<std::int64_t> a, std::optional<std::int64_t> b) noexcept {
    // Inside the caller's transaction the write would be the caller's to commit or lose.
    if (writing_ || sqlite3_get_autocommit(conn_) == 0) return false;
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(conn_, sql, -1, &st, nullptr) == SQLITE_OK;
    int i = 1;
    for (const auto& v : {a, b}) {
        if (ok && v) ok = sqlite3_bind_int64(st, i++, *v) == SQLITE_OK;
    }
    writing_ = true;
    ok = ok && sqlite3_step(st) == SQLITE_DONE;
    writing_ = false;
    sqlite3_finalize(st);
    return ok;
}

void LogTie::note_round(const State& now, std::optional<std::int64_t> before) noexcept {
    if (!now.log || now.emptied || now.log->round() == round_) return;
    const auto round = static_cast<std::int64_t>(now.log->round());
    // Another tied connection may have begun the round, and may have raised the
    // generation since: its base stands.
    const auto written = query_one(conn_, "SELECT round FROM log_tie_state");
    if (!written) return;
    if (*written != round) {
        // Round 0: the table is new, and its row holds the round's base already.
        const bool ok = *written == 0 ? write("UPDATE log_tie_state SET round = ?1", round)
                        : before      ? write("UPDATE log_tie_state SET base = ?1, round = ?2", before, round)
                                      : write("UPDATE log_tie_state SET base = generation, round = ?1", round);
        if (!ok) return;
    }
    round_ = now.log->round();
}

void LogTie::raise_generation() noexcept {
    const auto before = query_one(conn_, "SELECT generation FROM log_tie_state");
    if (!before || !write(kRaiseGeneration)) return;
    // When the raise itself began a new round, the file held the generation before it.
    State now;
    look_at_log(db_, now);
    note_round(now, before);
}

void LogTie::start() noexcept {
    const auto rows = query_one(conn_, "SELECT count(*) FROM log_tie_state");
    if (!rows) (void)write(kCreateTieTable);
    if (rows.value_or(0) == 0) (void)write(kFirstTieRow);
    State seen;
    look_at_log(db_, seen);
    // The same value written again: one page into the log, so that its header (and the
    // round it names) is on the disk before anything of worth is. A file another program
    // holds busy past the timeout goes without; its first commit marks the round instead.
    if (seen.emptied) {
        if (const auto version = query_one(conn_, "PRAGMA user_version"))
            (void)write(fmt::format("PRAGMA user_version = {}", *version).c_str());
        look_at_log(db_, seen);
    }
    note_round(seen);
    mark();
}

void LogTie::begin_checkpoint() noexcept {
    raise_generation();
    (void)::flock(fd_, LOCK_EX);
    write_mark(true, std::nullopt);
}

void LogTie::end_checkpoint(std::optional<std::int64_t> folded) noexcept {
    write_mark(false, folded);
    (void)::flock(fd_, LOCK_UN);
}

void LogTie::committed(sqlite3* db, int frames) noexcept {
    if (writing_) return;
    State now = *last_;
    look_at_log(db_, now);
    note_round(now);
    if (autocheckpoint_ > 0 && frames >= autocheckpoint_) {
        // What SQLite's own automatic checkpoint does, with the mark around it.
        int log = -1, done = -1;
        begin_checkpoint();
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
        end_checkpoint(rc == SQLITE_OK && done >= 0 ? std::optional<std::int64_t>(done) : std::nullopt);
        return;
    }
    // Two cheap looks per commit; the mark is written only when the log began a new round,
    // grew from empty or the file changed.
    if (!stamp_file(db_, now.file)) return;
    if (now.log && last_->log && now.log->same_round(*last_->log) && !last_->emptied && now.file == last_->file)
        return;
    mark();
}

void tie_log_to_file(Connection& conn) {
    const char* name = sqlite3_db_filename(conn.raw(), "main");
    if (!name || !*name) return;
    if (conn.query_text("PRAGMA journal_mode").value_or("") != "wal") return;
    const fs::path db{name};
    int fd = ::open(side(db, kLogTieSuffix).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    const int pages = static_cast<int>(conn.query_int("PRAGMA wal_autocheckpoint").value_or(1000));
    conn.adopt_log_tie(new LogTie(db, conn.raw(), fd, pages));
    sqlite3_wal_hook(conn.raw(), on_commit, conn.log_tie());
    // A read first, so that a log left by an earlier run is recovered before it is looked at.
    (void)conn.user_version();
    conn.log_tie()->start();
}

namespace {

struct TieRow {
    std::int64_t generation = 0, base = 0;
};

// The tie's row as the file alone (`alone`) or the file with its log holds it. Neither
// reading changes a file.
struct TieRead {
    enum { row, no_table, unreadable } found = unreadable;
    TieRow value;
};

TieRead read_tie_row(const fs::path& db, bool alone) noexcept {
    try {
        auto conn = Connection::open(db.string(), {.read_only = true,
                                                   .create = false,
                                                   .pragmas = false,
                                                   .immutable = alone,
                                                   .keep_log_on_close = true});
        if (!conn.has_table(kLogTieTable)) return {TieRead::no_table, {}};
        auto st = conn.prepare("SELECT generation, base FROM log_tie_state");
        if (!st.step()) return {};
        return {TieRead::row, {st.i64(0), st.i64(1)}};
    } catch (const std::exception&) {
        return {};
    }
}

enum class ByContent { judged, by_round, not_told };

// Judged by what the file and the log hold (into `out`); by_round: the table is only in the
// log (the round that made it), so only the mark's round can tell; not_told: a store of an
// earlier version, or a file or log that does not read.
ByContent judge_by_content(const fs::path& db, LogJudgement& out) {
    const auto file = read_tie_row(db, true);
    if (file.found == TieRead::unreadable) return ByContent::not_told;
    const auto log = read_tie_row(db, false);
    if (log.found != TieRead::row) return ByContent::not_told;
    const auto foreign = [&](std::string why) {
        out = {LogVerdict::foreign, std::move(why)};
        return ByContent::judged;
    };
    if (file.found == TieRead::no_table) return ByContent::by_round;
    if (file.value.generation > log.value.generation)
        return foreign("an older copy of the file's log, whose rows the file holds");
    if (file.value.generation < log.value.base) return foreign("the file is older than the log");
    // Past the round's start, the file holds a row this round wrote, with this round's base;
    // a copy of the store that went on by itself has a generation of its own in between.
    if (file.value.generation != log.value.base && file.value.base != log.value.base)
        return foreign("the log was written on another copy of the file");
    out = {LogVerdict::own, {}};
    return ByContent::judged;
}

std::optional<State> read_mark_of(const fs::path& db) {
    const auto fd = open_regular(side(db, kLogTieSuffix));
    if (!fd) return std::nullopt;
    (void)::flock(fd->fd(), LOCK_SH);
    return read_mark(fd->fd());
}

// What a mark of the log's very round knows: a log shorter than the file's checkpoints got,
// or one the tie saw emptied, is an older copy.
std::optional<LogJudgement> older_copy_by_mark(const State& mark, const State& seen) {
    if (mark.emptied) return LogJudgement{LogVerdict::foreign, "an older copy of the file's log, whose rows the file holds"};
    if (seen.frames < mark.folded) return LogJudgement{LogVerdict::foreign, "an older copy of the file's log"};
    return std::nullopt;
}

// For a store whose table does not tell: the mark's round, and with `stamp` its stamp of the
// file (a store of an earlier version, judged as that version did).
LogJudgement judge_by_mark(const fs::path& db, const std::optional<State>& mark, State seen, bool stamp) {
    if (!mark) return {LogVerdict::unmarked, {}};
    if (!stamp_file(db, seen.file)) return {LogVerdict::no_log, {}};
    const auto& h = *seen.log;
    // Mid-checkpoint the file is between two states, and only the log can finish it.
    if (stamp && !mark->checkpointing && !(seen.file == mark->file))
        return {LogVerdict::foreign, "the file is not the one the log was written for"};
    if (mark->log && h.same_round(*mark->log)) return older_copy_by_mark(*mark, seen).value_or(LogJudgement{LogVerdict::own, {}});
    // A new round of the log begun after the mark was last written: SQLite counts the
    // first salt up by one for each round.
    if (mark->log && h.salt1 == mark->log->salt1 + 1) return {LogVerdict::own, {}};
    return {LogVerdict::foreign, "another database's log"};
}

}  // namespace

LogJudgement judge_log(const fs::path& db) {
    State seen;
    look_at_log(db, seen);
    if (!seen.log || seen.emptied) return {LogVerdict::no_log, {}};
    const auto mark = read_mark_of(db);
    LogJudgement judged;
    switch (judge_by_content(db, judged)) {
        case ByContent::judged:
            // A mark beside the file may come from any run, so it only adds to what it knows
            // of the log's very round.
            if (judged.verdict == LogVerdict::own && mark && mark->log && seen.log->same_round(*mark->log)) {
                if (auto older = older_copy_by_mark(*mark, seen)) judged = *older;
            }
            break;
        case ByContent::by_round: judged = judge_by_mark(db, mark, seen, false); break;
        case ByContent::not_told: judged = judge_by_mark(db, mark, seen, true); break;
    }
    // Only a log about to be moved is worth the look at the index: closing the descriptor
    // of that look drops whatever locks this process holds on it.
    if (judged.verdict == LogVerdict::foreign && index_in_use(db)) return {LogVerdict::in_use, {}};
    return judged;
}

}  // namespace mavelin::sqlite
