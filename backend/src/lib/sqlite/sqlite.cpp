/*
 * Wraps SQLite's C handles in owning, movable C++ objects and turns its failing result codes into
 * exceptions that carry the code. An opened connection prepares statements, which are bound,
 * stepped and then read column by column, with the stored type checked at each typed read. A
 * connection is opened without SQLite's own mutex, so one thread at a time may use it and its
 * statements. Where a log tie is held, closing and explicit checkpoints run between its begin and
 * end calls. The remaining functions build on this to judge, compare and reconcile whole database
 * files.
 */
#include "lib/sqlite/sqlite.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/ascii.hpp"
#include "core/os_error.hpp"
#include "core/private_files.hpp"
#include "core/regular_file.hpp"
#include "lib/sqlite/log_tie.hpp"

namespace mavelin::sqlite {

// An error raised here rather than by SQLite carries the generic SQLITE_ERROR, so none of the
// predicates below holds for it.
Error::Error(std::string message) : Error(std::move(message), SQLITE_ERROR) {}

// The low byte of an extended result code is its primary code, and connections switch extended
// codes on. SQLITE_BUSY_SNAPSHOT, for example, is 517, and 517 & 0xff gives 5, which is
// SQLITE_BUSY.
bool Error::busy() const noexcept { return (code_ & 0xff) == SQLITE_BUSY; }

bool Error::machine_fault() const noexcept { return sqlite::machine_fault(code_); }

// Narrower than machine_fault: a lock held by someone else or a lack of memory does not count, as
// neither says that the file takes no writes.
bool Error::writes_refused() const noexcept {
    const int primary = code_ & 0xff;
    return primary == SQLITE_FULL || primary == SQLITE_READONLY || primary == SQLITE_IOERR;
}

bool Error::damaged() const noexcept { return (code_ & 0xff) == SQLITE_CORRUPT; }

std::string result_code_text(int code) { return sqlite3_errstr(code); }

// Tells trouble of the surroundings (disk, memory, permissions, locks) from trouble with the
// statement or the data. A constraint violation, an SQL error and a corrupt file all give false.
bool machine_fault(int code) noexcept {
    switch (code & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_NOMEM:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return true;
        default: return false;
    }
}


namespace {

// SQLite says "disk I/O error" also where the disk is only full: the shared-memory index
// a store's opening makes finds no room, and a start on a full disk read as one on a
// failing disk. The system's own words go with it then.
std::string failure_text(sqlite3* db, int rc, std::string text) {
    // The system's error number belongs to the connection's last failed system call, so it is
    // asked for just where the code says that one failed, and without a connection there is none
    // to ask.
    if (db && (rc & 0xff) == SQLITE_IOERR)
        if (const int err = sqlite3_system_errno(db); err == ENOSPC || err == EDQUOT)
            text += ": " + os_error_text(err);
    return text;
}

// Must come right after the failing call: SQLite keeps the message on the connection, and the next
// call on it may replace the text.
[[noreturn]] void throw_db(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw Error(failure_text(db, rc, msg ? msg : sqlite3_errstr(rc)), rc);
}
}  // namespace

// ---------------------------------------------------------------- Statement

Statement::Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) {
    // The source is left without a statement, so its destructor does not finalize the one that
    // moved here.
    o.stmt_ = nullptr;
    o.db_ = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        // The statement held until now is finalized before its pointer is overwritten, or it would
        // leak and could keep its connection from closing. The check for self-assignment keeps it
        // from finalizing the very statement it is to keep.
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = o.db_;
        stmt_ = o.stmt_;
        o.stmt_ = nullptr;
        o.db_ = nullptr;
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

void Statement::check_bind(int rc) {
    if (rc != SQLITE_OK) throw_db(db_, rc);
}

Statement& Statement::bind(int i, std::int64_t v) {
    check_bind(sqlite3_bind_int64(stmt_, i, v));
    return *this;
}
Statement& Statement::bind(int i, double v) {
    check_bind(sqlite3_bind_double(stmt_, i, v));
    return *this;
}
Statement& Statement::bind(int i, std::string_view v) {
    // SQLite binds NULL for a null pointer whatever the length, so a default-constructed view is
    // given an empty string's address and arrives as empty text. SQLITE_TRANSIENT makes SQLite
    // copy the bytes, so the caller's buffer may go right after the call.
    check_bind(sqlite3_bind_text64(stmt_, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}
Statement& Statement::bind(int i, std::nullptr_t) {
    check_bind(sqlite3_bind_null(stmt_, i));
    return *this;
}
Statement& Statement::bind_blob(int i, std::span<const std::uint8_t> v) {
    check_bind(sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT));
    return *this;
}

// True means a row is ready to be read, false that the statement has finished. Any other code is
// thrown, a busy database included, once the connection's busy timeout has run out.
bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_db(db_, rc);
}

void Statement::run() {
    while (step()) {
    }
}

// sqlite3_reset repeats the error of the last step, which step() has thrown already, so its result
// is not looked at. Resetting alone would keep the old bindings; clearing them makes a parameter
// that is not bound again read as NULL rather than as the last run's value.
void Statement::reset() noexcept {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }

namespace {

// Every column read takes the column's value once and asks it for type and content: each
// sqlite3_column_* call does the statement's bookkeeping again, which a wide row read
// column by column would otherwise pay three or four times per column.
ColumnType type_of(sqlite3_value* v) noexcept {
    switch (sqlite3_value_type(v)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Real;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

}  // namespace

sqlite3_value* Statement::value(int col) const noexcept { return sqlite3_column_value(stmt_, col); }

ColumnType Statement::type(int col) const noexcept { return type_of(value(col)); }

std::string Statement::column_name(int col) const {
    const char* n = sqlite3_column_name(stmt_, col);
    return n ? n : "";
}

// Does not return: the typed reads rely on the throw and go on without a check of their own.
void Statement::wrong_type(int col, const char* what) const {
    throw RowError(fmt::format("Invalid column type at index {} ({}): expected {}", col, column_name(col), what));
}

// Takes stored integers and converts nothing: the text '12' or the real 12.0 is refused. The
// bounds are inclusive, so with 0 and 255 a stored 255 passes and 256 throws instead of being cut
// to 0 by the caller's cast.
std::int64_t Statement::integer_of(sqlite3_value* v, int col, std::int64_t lo, std::int64_t hi,
                                   const char* what) const {
    if (type_of(v) != ColumnType::Integer) wrong_type(col, what);
    std::int64_t n = sqlite3_value_int64(v);
    if (n < lo || n > hi)
        throw RowError(fmt::format("Integer {} out of range for {} at index {} ({})", n, what, col, column_name(col)));
    return n;
}

namespace {
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
}  // namespace

// Integers are accepted because a column without REAL affinity keeps a whole number as an integer.
// Beyond 2^53 in magnitude the conversion may round to the nearest double.
double Statement::real_of(sqlite3_value* v, int col) const {
    auto t = type_of(v);
    if (t == ColumnType::Real) return sqlite3_value_double(v);
    if (t == ColumnType::Integer) return static_cast<double>(sqlite3_value_int64(v));
    wrong_type(col, "f64");
}

std::string_view Statement::text_of(sqlite3_value* v, int col) const {
    if (type_of(v) != ColumnType::Text) wrong_type(col, "text");
    // The text is fetched before its length: fetching may convert the value to UTF-8, and the
    // length has to be that of the converted bytes. The view points into SQLite's memory and ends
    // with the next step, reset or finalize of the statement.
    auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
    return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
}

std::int64_t Statement::i64(int col) const { return integer_of(value(col), col, kI64Min, kI64Max, "i64"); }
std::int32_t Statement::i32(int col) const {
    return static_cast<std::int32_t>(integer_of(value(col), col, kI32Min, kI32Max, "i32"));
}
std::uint32_t Statement::u32(int col) const {
    return static_cast<std::uint32_t>(integer_of(value(col), col, 0, kU32Max, "u32"));
}
std::uint8_t Statement::u8(int col) const { return static_cast<std::uint8_t>(integer_of(value(col), col, 0, 255, "u8")); }
double Statement::f64(int col) const { return real_of(value(col), col); }
std::string_view Statement::text_view(int col) const { return text_of(value(col), col); }
std::string Statement::text(int col) const { return std::string(text_of(value(col), col)); }

std::vector<std::uint8_t> Statement::blob(int col) const {
    sqlite3_value* v = value(col);
    auto t = type_of(v);
    if (t != ColumnType::Blob && t != ColumnType::Text) wrong_type(col, "blob");
    // SQLite gives a null pointer for a blob of no bytes, which becomes an empty vector. Text is
    // accepted too and comes back as its raw bytes.
    auto p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
    auto n = static_cast<size_t>(sqlite3_value_bytes(v));
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>{};
}

// The same reading as blob() without the copy, so the view lasts no longer than the current row.
std::string_view Statement::bytes_view(int col) const {
    sqlite3_value* v = value(col);
    const auto t = type_of(v);
    if (t != ColumnType::Blob && t != ColumnType::Text) wrong_type(col, "blob");
    auto p = static_cast<const char*>(sqlite3_value_blob(v));
    return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)));
}

// NULL reads as absent; anything else as the plain read would take it.
#define MAVELIN_OPT(name, T, read)                                    \
    std::optional<T> Statement::opt_##name(int col) const {           \
        sqlite3_value* v = value(col);                                \
        if (type_of(v) == ColumnType::Null) return std::nullopt;      \
        return T(read);                                               \
    }
// One fetched value serves both the NULL test and the read. A value of the wrong type or out of
// range still throws: absent means NULL and nothing else. The text_view form points into the
// current row like its plain counterpart.
MAVELIN_OPT(i64, std::int64_t, integer_of(v, col, kI64Min, kI64Max, "i64"))
MAVELIN_OPT(i32, std::int32_t, integer_of(v, col, kI32Min, kI32Max, "i32"))
MAVELIN_OPT(u32, std::uint32_t, integer_of(v, col, 0, kU32Max, "u32"))
MAVELIN_OPT(u8, std::uint8_t, integer_of(v, col, 0, 255, "u8"))
MAVELIN_OPT(f64, double, real_of(v, col))
MAVELIN_OPT(text, std::string, text_of(v, col))
MAVELIN_OPT(text_view, std::string_view, text_of(v, col))
#undef MAVELIN_OPT

// ---------------------------------------------------------------- Connection

namespace {

// A file name as an SQLite URI with the immutable flag. Only '?', '#' and '%' (and the
// bytes outside printable ASCII) need escaping inside the path part.
std::string immutable_uri(const std::string& path) {
    // An example: "a b?.db" becomes "file:a%20b%3F.db?immutable=1". Left as it is, the '?' in the
    // name would end the path and start the parameters.
    std::string uri = "file:";
    for (unsigned char ch : path) {
        if (ch == '?' || ch == '#' || ch == '%' || ch <= 0x20 || ch >= 0x7f)
            uri += fmt::format("%{:02X}", static_cast<unsigned>(ch));
        else
            uri += static_cast<char>(ch);
    }
    return uri + "?immutable=1";
}

// SQLite's count of its own memory takes one process-wide lock at every allocation and
// free: with a writer and the readers beside it (an opening's migration and early scan,
// the background build beside the panel's reads) they wait on each other there more than
// they work. Nothing here reads the count or sets a heap limit, so it is switched off
// before the library's first use; a library that another part of the process set up
// earlier keeps its own setting.
void configure_library_once() {
    // The static makes the call happen once, also when several threads open their first connection
    // together. SQLite refuses this setting once it is initialized, and the result is dropped
    // because an opening works either way.
    static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)configured;
}

}  // namespace

Connection Connection::open(const std::string& path, OpenOptions opts) {
    if (opts.immutable) {
        opts.read_only = true;
        opts.pragmas = false;
    }
    int flags = opts.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
    // An empty path, ":memory:" and a "file:" URI name no ordinary file, so the steps below that
    // touch the file system directly leave them out.
    const bool plain_path = !path.empty() && path != ":memory:" && !path.starts_with("file:");
    if (opts.create && !opts.read_only) {
        flags |= SQLITE_OPEN_CREATE;
        // SQLite creates a file world-readable and gives its log and shared-memory files
        // the file's mode; an empty file of our making is a new database to it.
        if (plain_path) create_private_file(path);
    }
    // A file of no bytes with no log beside it holds nothing: the switch to the write-ahead
    // log, its first write, needs none of the four waits for the disk that protect a
    // store's pages (a new store's first start has two or three of them).
    bool holds_nothing = false;
    if (plain_path && opts.pragmas && !opts.read_only) {
        std::error_code ec, wal_ec;
        // Looked at after the private file was made, so a database created just now counts as
        // empty. A size that cannot be read, or doubt whether a log exists, leaves the flag false
        // and the usual disk waits in place.
        holds_nothing = std::filesystem::file_size(path, ec) == 0 && !ec &&
                        !std::filesystem::exists(path + "-wal", wal_ec) && !wal_ec;
    }
    // Without its mutex SQLite does not serialize calls on the connection; the callers have to
    // keep it and its statements to one thread at a time.
    flags |= SQLITE_OPEN_NOMUTEX;
    if (opts.immutable) flags |= SQLITE_OPEN_URI;
    configure_library_once();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(opts.immutable ? immutable_uri(path).c_str() : path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still hands back a handle. It holds the message, so the text is
        // copied first, and it has to be closed or it would leak.
        std::string msg = failure_text(db, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        throw Error(msg, rc);
    }
    // SQLite opens a file it may not write read-only without a word: a store opened so
    // would start as usual and then fail every write, each on its own. The path says which
    // file to look at.
    if (!opts.read_only && sqlite3_db_readonly(db, "main") == 1) {
        sqlite3_close(db);
        throw Error(fmt::format("{}: {}", path, sqlite3_errstr(SQLITE_READONLY)), SQLITE_READONLY);
    }
    Connection c(db);
    sqlite3_extended_result_codes(db, 1);
    // By default the last connection to close copies the log into the file and deletes it; this
    // setting leaves both as they are.
    if (opts.keep_log_on_close) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // A locked database is retried for up to 5000 ms before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    c.exec("PRAGMA foreign_keys = ON");
    if (opts.pragmas && !opts.read_only) {
        // No memory map: every page a query had touched through one stayed in the
        // process's resident size (256 MB per connection, the same file pages once for each
        // connection), while the queries run as fast through the page cache.
        if (holds_nothing) c.exec("PRAGMA synchronous = OFF");
        // The order counts: the switch to WAL runs while synchronous may still be OFF for an empty
        // file, and NORMAL comes straight after it, before anything worth keeping is written. A
        // negative cache size is in KiB, so -64000 allows about 62.5 MiB.
        c.exec(
            "PRAGMA journal_mode = WAL;"
            "PRAGMA synchronous = NORMAL;"
            "PRAGMA cache_size = -64000;"
            "PRAGMA mmap_size = 0;"
            "PRAGMA temp_store = MEMORY;");
        c.exec(fmt::format("PRAGMA journal_size_limit = {}", kLogSizeLimit));
    }
    return c;
}

// Moving is sound while a watch is set, because the update hook holds the address of the heap
// object and not that of this Connection. The source's null handle makes its later close() do
// nothing.
Connection::Connection(Connection&& o) noexcept : db_(o.db_), tie_(std::move(o.tie_)), watch_(std::move(o.watch_)) {
    o.db_ = nullptr;
}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        // The connection held so far is closed in full, its tie's closing calls included, before
        // the members are replaced. Taking the new tie first would pair it with the old handle.
        close();
        db_ = o.db_;
        tie_ = std::move(o.tie_);
        watch_ = std::move(o.watch_);
        o.db_ = nullptr;
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    if (!db_) return;
    // The last connection's closing copies the log into the file and removes it.
    if (tie_) {
        // The log hook goes first, so that the commit with which the tie raises its generation,
        // and the closing itself, do not call back through it.
        sqlite3_wal_hook(db_, nullptr, nullptr);
        tie_->begin_checkpoint();
    }
    // With statements still unfinalized, sqlite3_close_v2 defers the real closing until the last
    // of them goes. Nothing may use the handle through this object after the call either way.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    // Closing does not report how many frames it copied, hence nullopt. The tie must live until
    // this call, which ends what begin_checkpoint opened.
    if (tie_) tie_->end_checkpoint(std::nullopt);
    tie_.reset();
}

// Reads the main file's bytes through the handle SQLite itself has open. Opening the file a second
// time and closing it would drop the POSIX locks this process holds on it. Pages that are still in
// the log alone are not part of what is read.
void Connection::read_main_file(const std::function<bool(std::span<const char>)>& take) const {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        throw Error("the database's file is not open");
    sqlite3_int64 size = 0;
    if (const int rc = file->pMethods->xFileSize(file, &size); rc != SQLITE_OK) throw Error(sqlite3_errstr(rc), rc);
    // One buffer of at most 1 MiB is used again for each piece: a file of 2.5 MiB arrives as 1, 1
    // and 0.5 MiB. `take` must not keep the span. For an empty file the loop does not run and
    // `take` is not called.
    std::vector<char> buf(static_cast<std::size_t>(std::min<sqlite3_int64>(size, 1 << 20)));
    for (sqlite3_int64 at = 0; at < size;) {
        const auto n = static_cast<int>(std::min<sqlite3_int64>(static_cast<sqlite3_int64>(buf.size()), size - at));
        if (const int rc = file->pMethods->xRead(file, buf.data(), n, at); rc != SQLITE_OK)
            throw Error(sqlite3_errstr(rc), rc);
        // A false from `take` ends the reading early and is no error.
        if (!take(std::span<const char>(buf.data(), static_cast<std::size_t>(n)))) return;
        at += n;
    }
}

void Connection::release_memory() noexcept {
    if (db_) sqlite3_db_release_memory(db_);
}

// True when the whole log has reached the file. A passive run does not wait for readers: with 120
// frames in the log and 80 copied it returns false, as it does when the database is busy.
bool Connection::checkpoint(CheckpointMode mode) {
    const int how = mode == CheckpointMode::truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE;
    int log = -1, done = -1;
    if (tie_) tie_->begin_checkpoint();
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, how, &log, &done);
    // Runs before the result is judged, so the tie's bracket is closed on the busy and failing
    // paths too. A count is passed on just when SQLite reports success and gives one.
    if (tie_) tie_->end_checkpoint(rc == SQLITE_OK && done >= 0 ? std::optional<std::int64_t>(done) : std::nullopt);
    if (rc == SQLITE_BUSY) return false;
    if (rc != SQLITE_OK) throw_db(db_, rc);
    return log == done;
}

void Connection::set_autocheckpoint(int pages) {
    if (tie_) tie_->set_autocheckpoint_pages(pages);
    else exec(fmt::format("PRAGMA wal_autocheckpoint = {}", pages));
}

int Connection::autocheckpoint() {
    if (tie_) return tie_->autocheckpoint_pages();
    return static_cast<int>(query_int("PRAGMA wal_autocheckpoint").value_or(0));
}

// Takes ownership; a tie held before is deleted.
void Connection::adopt_log_tie(LogTie* tie) noexcept { tie_.reset(tie); }

// Defined here, where the include of log_tie.hpp makes LogTie a complete type, as the delete
// needs.
void Connection::DropTie::operator()(LogTie* tie) const noexcept { delete tie; }

// The length is passed along, so `sql` need not end in a NUL. Just the first statement is
// compiled; text after it is ignored, which is why scripts go through exec.
Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) throw_db(db_, rc);
    return Statement(db_, stmt);
}

// Runs every statement in the text in turn and discards any rows. The copy supplies the NUL
// sqlite3_exec needs. The first failure stops the run, and outside a transaction the statements
// before it stay done.
void Connection::exec(std::string_view sql) {
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = failure_text(db_, rc, err ? err : sqlite3_errstr(rc));
        sqlite3_free(err);
        throw Error(msg, rc);
    }
}

// Gives the first column of the first row; no row and a NULL both read as nullopt. Unlike i64(),
// it lets SQLite convert, so the text '12' comes back as 12.
std::optional<std::int64_t> Connection::query_int(std::string_view sql) {
    auto st = prepare(sql);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return sqlite3_column_int64(st.raw(), 0);
}

std::optional<std::string> Connection::query_text(std::string_view sql) {
    auto st = prepare(sql);
    if (!st.step() || st.is_null(0)) return std::nullopt;
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), 0));
    // Copied, since the text belongs to the statement, which is finalized on return.
    return std::string(p ? p : "");
}

std::int64_t Connection::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }
// SQLite turns autocommit off for as long as a transaction is open, one begun by a savepoint
// included.
bool Connection::in_transaction() const noexcept { return db_ && sqlite3_get_autocommit(db_) == 0; }

int Connection::changes() const noexcept { return sqlite3_changes(db_); }
std::int64_t Connection::total_changes() const noexcept { return sqlite3_total_changes64(db_); }
std::string Connection::error_message() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }

int Connection::last_error_code() const noexcept { return db_ ? sqlite3_extended_errcode(db_) : 0; }

// A table that does not exist has no rows here and so gives false. The column name has to match in
// its letter case as well.
bool Connection::has_column(std::string_view table, std::string_view column) {
    auto st = prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    st.bind(1, table).bind(2, column);
    return st.step();
}

// Looks at the main database; a view of that name does not count, and the letter case has to
// match.
bool Connection::has_table(std::string_view table) {
    auto st = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    st.bind(1, table);
    return st.step();
}

// SQLite allows this call from another thread, to stop a statement running there, as long as the
// connection is not closed in the meantime.
void Connection::interrupt() const noexcept {
    if (db_) sqlite3_interrupt(db_);
}

namespace {

void define_scalar_function(sqlite3* db, const char* name, void* fn, void (*call)(sqlite3_context*, int, sqlite3_value**)) {
    // The C++ function travels as the user data and the wrapper `call` fetches it back.
    // SQLITE_DETERMINISTIC promises the same answer for the same text, which lets SQLite evaluate
    // a constant call once and allows the function in an index, so `fn` must not depend on outside
    // state.
    const int rc = sqlite3_create_function_v2(db, name, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, fn, call, nullptr,
                                              nullptr, nullptr);
    if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(db), rc);
}

// The argument as text, or nullopt for NULL (which the functions answer with NULL).
std::optional<std::string_view> text_argument(sqlite3_value* v) {
    if (sqlite3_value_type(v) == SQLITE_NULL) return std::nullopt;
    // A number is converted by SQLite, so 12 arrives as "12". The text comes before the length for
    // the same reason as in text_of, and the view is good for the duration of the call.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(v));
    const int n = sqlite3_value_bytes(v);
    return std::string_view(text ? text : "", static_cast<std::size_t>(n));
}

}  // namespace

void Connection::define_text_function(const char* name, TextFunction fn) {
    auto call = [](sqlite3_context* ctx, int, sqlite3_value** argv) {
        auto f = reinterpret_cast<TextFunction>(sqlite3_user_data(ctx));
        const auto text = text_argument(argv[0]);
        if (!text) return sqlite3_result_null(ctx);
        // An exception must not pass through SQLite's C frames, so whatever `fn` throws ends the
        // statement with an out-of-memory error. The result is copied because `out` dies with this
        // scope.
        try {
            const std::string out = f(*text);
            sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
        } catch (...) {
            sqlite3_result_error_nomem(ctx);
        }
    };
    define_scalar_function(db_, name, reinterpret_cast<void*>(fn), call);
}

void Connection::define_flag_function(const char* name, FlagFunction fn) {
    auto call = [](sqlite3_context* ctx, int, sqlite3_value** argv) {
        const auto text = text_argument(argv[0]);
        if (!text) return sqlite3_result_null(ctx);
        // Answers 1 or 0. A NULL argument has already given NULL, which a WHERE clause treats as
        // not true.
        sqlite3_result_int(ctx, reinterpret_cast<FlagFunction>(sqlite3_user_data(ctx))(*text) ? 1 : 0);
    };
    define_scalar_function(db_, name, reinterpret_cast<void*>(fn), call);
}

int Connection::user_version() { return static_cast<int>(query_int("PRAGMA user_version").value_or(0)); }

void Connection::set_user_version(int v) { exec(fmt::format("PRAGMA user_version = {}", v)); }

// Call from inside a catch block, since the bare throw needs an exception being handled. Some
// failures, such as a full disk, can make SQLite roll back the whole transaction by itself; going
// on would then commit each later statement on its own. With the transaction still open it returns
// and the caller may carry on.
void rethrow_if_transaction_lost(const Connection& c) {
    if (!c.in_transaction()) throw;
}

// True when the header says WAL mode and no log or rollback journal lies beside the file, so that
// the file by itself is the whole database. Any failure to look gives false.
bool wal_file_alone(const std::filesystem::path& file) noexcept {
    try {
        std::error_code ec;
        // The test is for "not found" exactly: a status that cannot be read counts as a side file
        // too.
        for (const char* side : {"-wal", "-journal"}) {
            auto beside = file;
            beside += side;
            // A dangling link there is a side file all the same.
            if (std::filesystem::symlink_status(beside, ec).type() != std::filesystem::file_type::not_found)
                return false;
        }
        const RegularFile opened(file.string());
        unsigned char versions[2] = {0, 0};
        // Bytes 18 and 19 of an SQLite header are the write and read versions, and 2 in both means
        // WAL. A file too short to hold them gives a short read and so false.
        return ::pread(opened.fd(), versions, sizeof versions, 18) == static_cast<ssize_t>(sizeof versions) &&
               versions[0] == 2 && versions[1] == 2;
    } catch (const std::exception&) {
        return false;
    }
}

// To read a WAL database SQLite normally needs its shared index beside the file, which it cannot
// create in a folder without write permission. A bare file name is looked up in the current
// folder.
bool readable_alone_only(const std::filesystem::path& file) noexcept {
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    return ::access(folder.c_str(), W_OK) != 0 && wal_file_alone(file);
}

Connection open_for_reading(const std::string& path, OpenOptions opts) {
    opts.read_only = true;
    // The file is first read at the first statement; SQLite's refusal comes there.
    const auto opened = [&path](const OpenOptions& o) {
        auto conn = Connection::open(path, o);
        (void)conn.user_version();
        return conn;
    };
    try {
        return opened(opts);
    } catch (const Error&) {
        // The second try is made just when the missing folder permission explains the refusal and
        // no log would be overlooked by reading the file as immutable.
        if (opts.immutable || !readable_alone_only(path)) throw;
        auto alone = opts;
        alone.immutable = true;
        try {
            return opened(alone);
        } catch (const Error&) {
        }
        // The inner handler has ended by now, so this rethrows the first error, the one of the
        // ordinary opening, and not that of the second try.
        throw;
    }
}

// Writes the id where none is set (0) and leaves any other value alone, so a foreign file does not
// become ours by being opened.
void claim_application_id(Connection& conn, std::int32_t id) {
    if (conn.query_int("PRAGMA application_id").value_or(0) == 0)
        conn.exec(fmt::format("PRAGMA application_id = {}", id));
}

// A nonzero id other than ours decides at once. Otherwise a file that lacks our table but holds
// other objects is foreign, even under our own id, while a database with no objects at all is not,
// so a new file passes.
bool belongs_to_another_program(Connection& conn, std::int32_t ours, std::string_view own_table) {
    const auto id = conn.query_int("PRAGMA application_id").value_or(0);
    if (id != 0 && id != ours) return true;
    return !conn.has_table(own_table) && conn.query_int("SELECT count(*) FROM sqlite_master").value_or(0) > 0;
}

// Gives the sentence to show when the file must not be touched, or nullopt when nothing speaks
// against opening it. A file that is missing or cannot be read is no refusal: the exception is
// swallowed here, and the real opening reports the trouble.
std::optional<std::string> store_file_refusal(const std::filesystem::path& file, std::int32_t ours,
                                              std::string_view own_table, std::string_view kind) noexcept {
    namespace fs = std::filesystem;
    try {
        std::error_code ec;
        // The link itself is there but its target is not; creating through it would make a file at
        // a place the link merely names.
        if (fs::is_symlink(fs::symlink_status(file, ec)) && !fs::exists(fs::status(file, ec)))
            return fmt::format("{} verweist auf {}, das es nicht gibt, und bleibt unverändert", file.string(),
                               fs::read_symlink(file, ec).string());
        // A pipe under the name would keep the opening waiting for a writer for good, and a
        // device or a socket is no store either. A folder the opening fails on at once.
        if (const auto type = fs::status(file, ec).type(); type != fs::file_type::regular)
            return type == fs::file_type::not_found || type == fs::file_type::none ||
                           type == fs::file_type::directory || ec
                       ? std::nullopt
                       : std::optional<std::string>(fmt::format("{} ist keine Datei und bleibt unverändert", file.string()));
        // A file in WAL mode with no log beside it is read alone: a reading connection would
        // leave a log and its index beside a file it cannot write.
        auto conn = open_for_reading(file.string(), {.create = false, .immutable = wal_file_alone(file)});
        if (belongs_to_another_program(conn, ours, own_table))
            return fmt::format("{} ist keine {} dieses Programms und bleibt unverändert", file.string(), kind);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// SQLite's sort order across storage classes: NULL, then numbers, then text, then blobs. Integers
// and reals share a rank because they are compared by value.
int storage_class_rank(ColumnType t) noexcept {
    switch (t) {
        case ColumnType::Null: return 0;
        case ColumnType::Integer:
        case ColumnType::Real: return 1;
        case ColumnType::Text: return 2;
        case ColumnType::Blob: return 3;
    }
    return 0;
}

// Tells whether comparing a column's text byte by byte in the program gives the order SQL gives.
// That takes an affinity that leaves text as it is, the BINARY collation and UTF-8 storage. A
// table or column that does not exist throws.
bool compares_as_stored(Connection& conn, const char* table, const char* column) {
    const char* declared = nullptr;
    const char* collation = nullptr;
    if (const int rc = sqlite3_table_column_metadata(conn.raw(), "main", table, column, &declared, &collation,
                                                     nullptr, nullptr, nullptr);
        rc != SQLITE_OK)
        throw_db(conn.raw(), rc);
    // The affinity of a declared type, by SQLite's rules in their order.
    const std::string type = ascii_upper(declared ? declared : "");
    auto has = [&](const char* part) { return type.find(part) != std::string::npos; };
    // INT is looked for first because it wins over the others: "VARCHAR(20)" passes, while
    // "CHARINT" has integer affinity and fails. A column without a declared type stores values
    // unchanged and passes.
    const bool text_or_blob = !has("INT") && (has("CHAR") || has("CLOB") || has("TEXT") || has("BLOB") || type.empty());
    return text_or_blob && collation && sqlite3_stricmp(collation, "BINARY") == 0 &&
           conn.query_text("PRAGMA encoding").value_or("") == "UTF-8";
}

// Compares without rounding the integer first: 9007199254740993 against 9007199254740992.0 gives
// 1, though both are the same number as doubles.
int compare_integer_real(std::int64_t i, double r) noexcept {
    // The limits come before the cast, which is undefined for a double outside the range. 2^63
    // itself is one more than the largest integer, hence >= on that side.
    if (r < -0x1p63) return 1;
    if (r >= 0x1p63) return -1;
    const auto y = static_cast<std::int64_t>(r);
    if (i != y) return i < y ? -1 : 1;
    // The whole parts are equal, so what is left is the fraction: 2 against 2.5 gives -1, and -2
    // against -2.5 gives 1.
    const auto s = static_cast<double>(i);
    return s < r ? -1 : (s > r ? 1 : 0);
}

namespace {

// Where one value is the start of the other, the shorter comes first: "ab" against "abc" gives 2 -
// 3 = -1. The check on n keeps memcmp from being handed the null pointer of an empty value.
int compare_bytes(const void* a, int na, const void* b, int nb) noexcept {
    const int n = std::min(na, nb);
    if (n > 0)
        if (const int c = std::memcmp(a, b, static_cast<std::size_t>(n)); c != 0) return c;
    return na - nb;
}

// Orders two values as SQLite does under the BINARY collation, with a negative, zero or positive
// result. A collation declared on the column plays no part.
int compare_values(sqlite3_value* a, sqlite3_value* b) noexcept {
    const int ta = sqlite3_value_type(a), tb = sqlite3_value_type(b);
    if (const int ca = storage_class_rank(type_of(a)), cb = storage_class_rank(type_of(b)); ca != cb)
        return ca < cb ? -1 : 1;
    switch (ta) {
        case SQLITE_NULL: return 0;
        case SQLITE_INTEGER:
        case SQLITE_FLOAT:
            if (ta == SQLITE_INTEGER && tb == SQLITE_INTEGER) {
                const auto x = sqlite3_value_int64(a), y = sqlite3_value_int64(b);
                return x < y ? -1 : (x > y ? 1 : 0);
            }
            if (ta == SQLITE_FLOAT && tb == SQLITE_FLOAT) {
                const double x = sqlite3_value_double(a), y = sqlite3_value_double(b);
                return x < y ? -1 : (x > y ? 1 : 0);
            }
            if (ta == SQLITE_INTEGER) return compare_integer_real(sqlite3_value_int64(a), sqlite3_value_double(b));
            // The helper wants the integer on the left, so the arguments are swapped and the sign
            // is turned back.
            return -compare_integer_real(sqlite3_value_int64(b), sqlite3_value_double(a));
        case SQLITE_TEXT: {
            const auto* x = sqlite3_value_text(a);
            const int nx = sqlite3_value_bytes(a);
            const auto* y = sqlite3_value_text(b);
            return compare_bytes(x, nx, y, sqlite3_value_bytes(b));
        }
        default: {
            const auto* x = sqlite3_value_blob(a);
            const int nx = sqlite3_value_bytes(a);
            const auto* y = sqlite3_value_blob(b);
            return compare_bytes(x, nx, y, sqlite3_value_bytes(b));
        }
    }
}

// State of one group of first_of_largest. SQLite hands the memory out zeroed, so a null `value`
// means no row so far; both pointers are set together or null together.
struct Largest {
    sqlite3_value* value;  // copies, owned
    sqlite3_value* result;
};

// Called for each row with the value to compare and the result to keep. Rows (3, a), (5, b), (5,
// c) leave b. NULL ranks lowest but is kept if it comes first, so a group of nothing but NULLs
// gives its first row's result.
void largest_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* best = static_cast<Largest*>(sqlite3_aggregate_context(ctx, sizeof(Largest)));
    if (!best) return sqlite3_result_error_nomem(ctx);
    // Only a larger value replaces the one kept: of equals, the first row read stays.
    if (best->value && compare_values(argv[0], best->value) <= 0) return;
    // The arguments are valid during this call alone, hence the copies. Both are made before the
    // old pair is freed, so when memory runs out the old pair stays whole for largest_final to
    // free.
    sqlite3_value* value = sqlite3_value_dup(argv[0]);
    sqlite3_value* result = sqlite3_value_dup(argv[1]);
    if (!value || !result) {
        sqlite3_value_free(value);
        sqlite3_value_free(result);
        return sqlite3_result_error_nomem(ctx);
    }
    sqlite3_value_free(best->value);
    sqlite3_value_free(best->result);
    *best = {value, result};
}

void largest_final(sqlite3_context* ctx) {
    // A size of 0 asks for the state without creating it: null means that no row was read, and the
    // answer is NULL. sqlite3_result_value copies, so the pair can be freed right after it.
    auto* best = static_cast<Largest*>(sqlite3_aggregate_context(ctx, 0));
    if (!best || !best->value) return sqlite3_result_null(ctx);
    sqlite3_result_value(ctx, best->result);
    sqlite3_value_free(best->value);
    sqlite3_value_free(best->result);
    *best = {nullptr, nullptr};
}

}  // namespace

// Counters the update hook raises. Comparing all_rows with the connection's own total tells
// change_marks how many changed rows the hook was not told of.
struct Connection::RowWatch {
    std::string table;
    std::int64_t table_rows = 0;  // rows of `table` in the main database
    std::int64_t all_rows = 0;    // every row the hook was told of
};

void Connection::watch_row_changes(std::string table) {
    auto watch = std::make_shared<RowWatch>();
    watch->table = std::move(table);
    // A connection has one update hook, so a second call replaces the first watch and counting
    // starts at 0 again. The hook keeps a bare pointer, valid for as long as watch_ holds the
    // object.
    sqlite3_update_hook(
        db_,
        [](void* data, int, const char* db, const char* table, sqlite3_int64) {
            auto* w = static_cast<RowWatch*>(data);
            ++w->all_rows;
            if (std::strcmp(db, "main") == 0 && w->table == table) ++w->table_rows;
        },
        watch.get());
    // The hook holds the new watch before the old one goes.
    watch_ = std::move(watch);
}

// Takes a set of numbers to compare with a later set: a difference in one of them says that
// something in the database may have changed.
ChangeMarks change_marks(Connection& conn) {
    auto pragma = [&](std::string_view sql) {
        const auto v = conn.query_int(sql);
        if (!v) throw Error(std::string(sql) + " gave no row");
        return *v;
    };
    ChangeMarks m;
    const auto* watch = conn.watch_.get();
    m.watched_rows = watch ? watch->table_rows : 0;
    // SQLite does not call the hook for some changes, such as rows of WITHOUT ROWID tables or a
    // DELETE that clears a whole table. With 10 changes in total, 7 told to the hook and 4 of
    // those in the watched table, watched_rows is 4 and unseen is 3. Without a watch every change
    // is unseen.
    m.unseen = conn.total_changes() - (watch ? watch->all_rows : 0);
    // Moves when another connection has committed to the database; this connection's own commits
    // leave it as it is and show in the counts above.
    m.data_version = pragma("PRAGMA data_version");
    m.schema_version = pragma("PRAGMA schema_version");
    return m;
}

void define_first_of_largest(Connection& conn) {
    // Defining it again would wait for every running statement of the connection.
    if (conn.query_int("SELECT COUNT(*) FROM pragma_function_list WHERE name = 'first_of_largest'").value_or(0) > 0)
        return;
    const int rc = sqlite3_create_function_v2(conn.raw(), "first_of_largest", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                              nullptr, nullptr, largest_step, largest_final, nullptr);
    if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(conn.raw()), rc);
}

// Lists, as "table.column", what the reference has and the file lacks, in the reference's order.
// Names in added_later have to be in the same form to be passed over.
std::vector<std::string> missing_columns(Connection& file, Connection& reference,
                                         std::span<const std::string> added_later) {
    std::vector<std::string> missing;
    auto tables = reference.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
    while (tables.step()) {
        const std::string table = tables.text(0);
        // A table missing as a whole is not reported column by column; it is left out of the list.
        if (!file.has_table(table)) continue;
        auto columns = reference.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
        columns.bind(1, table);
        while (columns.step()) {
            const std::string column = columns.text(0);
            std::string qualified = table + "." + column;
            if (std::find(added_later.begin(), added_later.end(), qualified) != added_later.end()) continue;
            if (!file.has_column(table, column)) missing.push_back(std::move(qualified));
        }
    }
    return missing;
}

// ---------------------------------------------------------------- Transaction

Transaction::Transaction(Connection& c, std::string_view begin) : c_(c) { c_.exec(begin); }

// Undoes the work unless commit() got through. The error is swallowed because a destructor must
// not throw, and because ROLLBACK fails when SQLite has already rolled back by itself.
Transaction::~Transaction() {
    if (!done_) {
        try {
            c_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    c_.exec("COMMIT");
    // Set after COMMIT has succeeded: a commit refused as busy leaves the transaction open, and
    // the destructor then rolls it back.
    done_ = true;
}

// The name goes into the SQL unquoted, so it has to be a plain identifier.
Savepoint::Savepoint(Connection& c, std::string name) : c_(c), name_(std::move(name)) {
    c_.exec("SAVEPOINT " + name_);
}

Savepoint::~Savepoint() {
    if (!done_) {
        try {
            // ROLLBACK TO undoes the changes but leaves the savepoint in place; the RELEASE after
            // it takes it away, and without that an outermost savepoint would keep its transaction
            // open.
            c_.exec("ROLLBACK TO " + name_);
            c_.exec("RELEASE " + name_);
        } catch (...) {
        }
    }
}

// Inside a transaction the changes join it and are still lost if it rolls back. For a savepoint
// opened outside one, RELEASE commits.
void Savepoint::release() {
    c_.exec("RELEASE " + name_);
    done_ = true;
}

// Drops the triggers, views and indexes whose type, name and exact SQL text the reference does not
// have. An object with a known name but different text goes too and is not made anew here. Returns
// what was dropped, as "trigger name".
std::vector<std::string> drop_objects_not_in(Connection& file, Connection& reference) {
    std::map<std::pair<std::string, std::string>, std::string> known;
    {
        auto st = reference.prepare(
            "SELECT type, name, sql FROM sqlite_master WHERE type IN ('trigger', 'view', 'index') AND sql IS NOT NULL");
        while (st.step()) known[{st.text(0), st.text(1)}] = st.text(2);
    }
    // The names are collected first, so that the reading statement is finalized before the first
    // DROP; SQLite refuses to drop objects while a query on the connection is still running.
    std::vector<std::pair<std::string, std::string>> foreign;
    {
        // Triggers first: one may name a view dropped after it. Indexes SQLite makes itself
        // for a table's constraints have no statement and go with their table.
        auto st = file.prepare(
            "SELECT type, name, sql FROM sqlite_master WHERE type IN ('trigger', 'view', 'index') AND sql IS NOT NULL "
            "ORDER BY CASE type WHEN 'trigger' THEN 0 WHEN 'view' THEN 1 ELSE 2 END, rowid");
        while (st.step()) {
            auto it = known.find({st.text(0), st.text(1)});
            if (it == known.end() || it->second != st.text(2)) foreign.emplace_back(st.text(0), st.text(1));
        }
    }
    std::vector<std::string> dropped;
    for (const auto& [type, name] : foreign) {
        // A quote within the name is doubled: a"b becomes "a""b".
        std::string quoted = "\"";
        for (char ch : name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        quoted += '"';
        std::string upper = type == "trigger" ? "TRIGGER" : type == "view" ? "VIEW" : "INDEX";
        file.exec("DROP " + upper + " IF EXISTS " + quoted);
        dropped.push_back(type + " " + name);
    }
    return dropped;
}

// Makes an SQL text literal for places that take no bound parameter: it's becomes 'it''s'.
// Backslashes need nothing, as SQLite gives them no meaning in a literal.
std::string quote_literal(std::string_view s) {
    std::string out = "'";
    for (char ch : s) {
        if (ch == '\'') out += '\'';
        out += ch;
    }
    out += '\'';
    return out;
}

}  // namespace mavelin::sqlite
