#pragma once
// Thin RAII wrapper over the SQLite C API. Errors throw sqlite::Error carrying SQLite's
// own message; typed column reads enforce the range rules of our records and throw
// sqlite::RowError for a value that does not fit, so a caller can skip or fail the row.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace mavelin::sqlite {

class LogTie;

class Error : public mavelin::Error {
public:
    Error(std::string message, int code) : mavelin::Error(std::move(message)), code_(code) {}
    // A failure of ours about the database (a query without its row, a bad file), under
    // SQLite's generic code, so callers need no SQLite header to raise one.
    explicit Error(std::string message);
    int code() const noexcept { return code_; }
    // The file's lock was not to be had within the busy timeout (another connection wrote).
    bool busy() const noexcept;
    // The machine failed the database (see machine_fault), not what the file holds.
    bool machine_fault() const noexcept;
    // No write reaches the file for now, whatever is written: its disk is full, it or its
    // medium is read-only, or the disk fails writes.
    bool writes_refused() const noexcept;
    // The file's content is damaged (a page that does not read as SQLite wrote it).
    bool damaged() const noexcept;

private:
    int code_;
};

// SQLite's own text for a result code, without what a connection's message adds to it.
std::string result_code_text(int code);

// Whether an SQLite result code says the machine failed (a full disk, a read or write that
// failed, no memory, a file that could not be opened or written, a lock not to be had)
// rather than that the database's content is wrong.
bool machine_fault(int code) noexcept;

// A column value that does not fit the field it is read into.
class RowError : public Error {
public:
    explicit RowError(std::string message) : Error(std::move(message), 0) {}
};

enum class ColumnType { Integer, Real, Text, Blob, Null };

// How a checkpoint copies the write-ahead log into the file: `passive` copies what no reader
// still needs and waits for nobody; `truncate` waits (within the busy timeout) for readers
// and writers, copies everything and empties the log.
enum class CheckpointMode { passive, truncate };

class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Binding: indexes start at 1, as in SQLite.
    Statement& bind(int i, std::int64_t v);
    Statement& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
    Statement& bind(int i, unsigned v) { return bind(i, static_cast<std::int64_t>(v)); }
    Statement& bind(int i, double v);
    Statement& bind(int i, std::string_view v);
    Statement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Statement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Statement& bind(int i, std::nullptr_t);
    Statement& bind_blob(int i, std::span<const std::uint8_t> v);
    template <class T>
    Statement& bind(int i, const std::optional<T>& v) {
        if (v) return bind(i, *v);
        return bind(i, nullptr);
    }
    // Binds every argument in order from index 1.
    template <class... A>
    Statement& bind_all(const A&... a) {
        int i = 0;
        (bind(++i, a), ...);
        return *this;
    }

    // Steps once; true when a row is available, false when done. Throws on error.
    bool step();
    // Runs to completion, ignoring rows.
    void run();
    void reset() noexcept;

    int column_count() const noexcept;
    ColumnType type(int col) const noexcept;
    bool is_null(int col) const noexcept { return type(col) == ColumnType::Null; }
    std::string column_name(int col) const;

    std::int64_t i64(int col) const;
    std::int32_t i32(int col) const;
    std::uint32_t u32(int col) const;
    std::uint8_t u8(int col) const;
    // Accepts an integer or a real.
    double f64(int col) const;
    std::string text(int col) const;
    // The same text without a copy; valid until the statement steps or resets again, or
    // this column is read as another type.
    std::string_view text_view(int col) const;
    std::vector<std::uint8_t> blob(int col) const;
    // The bytes of a text or blob column without a copy, valid as text_view is.
    std::string_view bytes_view(int col) const;

    std::optional<std::int64_t> opt_i64(int col) const;
    std::optional<std::int32_t> opt_i32(int col) const;
    std::optional<std::uint32_t> opt_u32(int col) const;
    std::optional<std::uint8_t> opt_u8(int col) const;
    std::optional<double> opt_f64(int col) const;
    std::optional<std::string> opt_text(int col) const;
    // Valid as text_view is.
    std::optional<std::string_view> opt_text_view(int col) const;

    sqlite3_stmt* raw() const noexcept { return stmt_; }

private:
    void check_bind(int rc);
    sqlite3_value* value(int col) const noexcept;
    [[noreturn]] void wrong_type(int col, const char* what) const;
    std::int64_t integer_of(sqlite3_value* v, int col, std::int64_t lo, std::int64_t hi, const char* what) const;
    double real_of(sqlite3_value* v, int col) const;
    std::string_view text_of(sqlite3_value* v, int col) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// The size a write-ahead log file is cut back to once it starts again from its beginning:
// without it, the log keeps the largest size it ever reached until the last connection
// closes.
inline constexpr std::int64_t kLogSizeLimit = 32 << 20;

struct OpenOptions {
    bool read_only = false;
    bool create = true;
    // The pragma batch of our long-lived connections: WAL, synchronous NORMAL, 64 MB
    // cache, no memory map, temp store in memory, the log's size limit. Short-lived copies skip it.
    bool pragmas = true;
    // Reads the main file alone, as a file that nothing changes: its write-ahead log is
    // neither read nor created (read-only; `create` and `pragmas` do not apply).
    bool immutable = false;
    // Closing leaves the write-ahead log as it is instead of copying it into the file.
    bool keep_log_on_close = false;
};

struct ChangeMarks;

class Connection {
public:
    Connection() = default;
    // Opens read-write (created when missing), extended result codes, busy timeout
    // 5000 ms, foreign keys on, then the pragma batch.
    static Connection open(const std::string& path, OpenOptions opts = {});
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Statement prepare(std::string_view sql);
    // Runs one or more statements without results.
    void exec(std::string_view sql);
    // Single value of the first column of the first row, or nullopt when there is no row.
    std::optional<std::int64_t> query_int(std::string_view sql);
    std::optional<std::string> query_text(std::string_view sql);

    std::int64_t last_insert_rowid() const noexcept;
    int changes() const noexcept;
    // The rows this connection has inserted, changed or deleted since it was opened,
    // triggers' included (sqlite3_total_changes64).
    std::int64_t total_changes() const noexcept;
    // From now on counts the rows this connection inserts, changes or deletes in `table` of
    // its main database, for change_marks: through SQLite's update hook, the connection's
    // only one. A later call names another table.
    void watch_row_changes(std::string table);
    // Whether a transaction is open (SQLite rolls one back by itself after some errors).
    bool in_transaction() const noexcept;
    bool has_column(std::string_view table, std::string_view column);
    bool has_table(std::string_view table);
    int user_version();
    void set_user_version(int v);
    std::string error_message() const;
    // The extended code of the connection's last failure (0 without a connection); it
    // stays after a failed statement is finalised.
    int last_error_code() const noexcept;
    // Defines a deterministic SQL function of one argument on this connection: NULL gives
    // NULL, any other value is read as text and replaced by fn's result. fn must not throw.
    using TextFunction = std::string (*)(std::string_view);
    void define_text_function(const char* name, TextFunction fn);
    // The same for a test of the text: 1 where fn holds, else 0 (NULL still gives NULL).
    using FlagFunction = bool (*)(std::string_view) noexcept;
    void define_flag_function(const char* name, FlagFunction fn);
    // Makes the statement running on this connection (from any thread) stop at its next
    // step with SQLITE_INTERRUPT; its transaction is rolled back.
    void interrupt() const noexcept;

    // Copies the write-ahead log into the file; true when all of it went in (a busy
    // database is no error). Throws sqlite::Error on failure. A connection whose log is tied
    // to its file (log_tie.hpp) raises the tie's generation first and marks the checkpoint
    // around it.
    bool checkpoint(CheckpointMode mode);
    // Frees the pages of this connection's cache that no statement uses; a later read
    // fetches them again. Never throws.
    void release_memory() noexcept;
    // The log's size in pages at which a commit checkpoints it (0: never). Use these rather
    // than "PRAGMA wal_autocheckpoint", which would take the checkpoints back from a log tie.
    void set_autocheckpoint(int pages);
    int autocheckpoint();

    // Hands the main database file's bytes, in order and in pieces, to `take` (which answers
    // false to stop), read through this connection's own handle of the file: a copy made with
    // a descriptor of the caller's would, when closed, let go of every lock this process
    // holds on the file. Throws sqlite::Error when the file is not open or a read fails.
    void read_main_file(const std::function<bool(std::span<const char>)>& take) const;

    // For tie_log_to_file: the connection takes the tie, which lives and dies with it.
    void adopt_log_tie(LogTie* tie) noexcept;
    LogTie* log_tie() const noexcept { return tie_.get(); }

    sqlite3* raw() const noexcept { return db_; }
    explicit operator bool() const noexcept { return db_ != nullptr; }

private:
    explicit Connection(sqlite3* db) noexcept : db_(db) {}
    void close() noexcept;
    sqlite3* db_ = nullptr;
    struct DropTie {
        void operator()(LogTie* tie) const noexcept;
    };
    std::unique_ptr<LogTie, DropTie> tie_;
    struct RowWatch;
    std::shared_ptr<RowWatch> watch_;
    friend ChangeMarks change_marks(Connection& conn);
};

// BEGIN ... COMMIT; rolls back when destroyed without commit().
class Transaction {
public:
    explicit Transaction(Connection& c, std::string_view begin = "BEGIN");
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    void commit();

private:
    Connection& c_;
    bool done_ = false;
};

// SAVEPOINT name ... RELEASE; rolls back to the savepoint when destroyed without release().
// Nests inside a transaction or stands alone.
class Savepoint {
public:
    Savepoint(Connection& c, std::string name);
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint();
    void release();

private:
    Connection& c_;
    std::string name_;
    bool done_ = false;
};

// For the handler of a best-effort statement's error inside a transaction: rethrows that
// error when SQLite ended the transaction around it by itself (an I/O error, a full disk),
// since what follows would otherwise be committed statement by statement, half the work.
void rethrow_if_transaction_lost(const Connection& c);

// A file in WAL mode (its header's read and write versions 2) with neither log nor journal
// beside it: a connection that has read it keeps its log until the last one closes, so
// nothing has it open, and the file alone is the whole database. False for anything that
// cannot be read. Never throws.
bool wal_file_alone(const std::filesystem::path& file) noexcept;
// Such a file in a folder that takes no new file (a read-only medium or mount, a file
// system snapshot, another user's folder): SQLite refuses to read it the usual way, for
// want of room for its log's index, so it can only be read as a file nothing changes.
bool readable_alone_only(const std::filesystem::path& file) noexcept;
// A reading connection (`opts.read_only` is implied): the usual one, or, where that fails on
// a file readable alone only, one that reads it as a file nothing changes. Throws
// sqlite::Error, the usual opening's when both fail.
Connection open_for_reading(const std::string& path, OpenOptions opts = {});

// Gives the file `id` as its application id when it has none; another id stays.
void claim_application_id(Connection& conn, std::int32_t id);
// Whether the file is another program's database under one of our names: it carries another
// application id than `ours`, or it has tables but not `own_table`, which every version of
// the store has (no id at all is an older file of ours). A reader leaves such a file alone.
// Throws sqlite::Error.
bool belongs_to_another_program(Connection& conn, std::int32_t ours, std::string_view own_table);
// Why a store's opening, which creates what is missing and writes its schema, must leave the
// file under the store's name as it is, as the sentence that says so: a symbolic link to
// nothing (a new database would be made where it points: "<file> verweist auf <target>, das
// es nicht gibt, und bleibt unverändert"), or another program's database
// (belongs_to_another_program: "<file> ist keine <kind> dieses Programms und bleibt
// unverändert"), or a pipe, a device or a socket ("<file> ist keine Datei und bleibt
// unverändert"). Nullopt for anything else, a file that does not read as a database
// included: its opening reports that. Never throws.
std::optional<std::string> store_file_refusal(const std::filesystem::path& file, std::int32_t ours,
                                              std::string_view own_table, std::string_view kind) noexcept;

// SQLite's ORDER BY across storage classes, for values sorted outside it: NULL first, then
// numbers (integers and reals together, by value), then texts, then blobs.
int storage_class_rank(ColumnType t) noexcept;
// Whether SQL's comparison of `table`.`column` with a bound text compares each stored value
// as it stands, in the order above and, text against text, byte by byte: the column's
// affinity is TEXT or BLOB (a numeric one would make a number of a text that reads as one),
// its collation BINARY, and the file's text UTF-8. Throws sqlite::Error.
bool compares_as_stored(Connection& conn, const char* table, const char* column);
// An integer against a real exactly, as SQLite compares them (a cast either way rounds):
// negative, zero or positive.
int compare_integer_real(std::int64_t i, double r) noexcept;

// Defines the aggregate first_of_largest(value, result) on `conn` (once; a later call finds
// it): the `result` of the first row read whose `value` is the largest in SQL's own order
// (NULL, then numbers by value, then text and blobs by their bytes), which is the row that
// "ORDER BY value DESC LIMIT 1" over a column without a collation of its own picks from the
// same rows; NULL when there is none. With FILTER it answers such a query's WHERE too, so
// that one pass over a table gives several of them. Throws sqlite::Error.
void define_first_of_largest(Connection& conn);

// What tells whether the rows and the schema a connection reads may have changed since:
// the rows this connection changed, the commits of every other connection to the file
// (other processes' included: PRAGMA data_version) and the schema (PRAGMA schema_version,
// which an index, a table rebuild or a VACUUM moves). Equal marks taken on the same
// connection mean the same rows, read in the same order by the same statement. On a
// connection that watches a table (watch_row_changes), its own writes to other tables leave
// the marks as they were: `watched_rows` counts the table's rows, `unseen` the changes
// SQLite counts but reports to no hook (a table emptied at once, a table without rowids).
struct ChangeMarks {
    std::int64_t watched_rows = -1;
    std::int64_t unseen = -1;
    std::int64_t data_version = -1;
    std::int64_t schema_version = -1;
    bool operator==(const ChangeMarks&) const = default;
};
// Throws sqlite::Error.
ChangeMarks change_marks(Connection& conn);

// "table.column" for every column that a table of `reference` has and the same-named
// table of `file` lacks, in the reference's table order; tables missing from `file` are
// not counted (an opening creates them whole). `added_later` names the "table.column"
// pairs that some later step adds by itself.
std::vector<std::string> missing_columns(Connection& file, Connection& reference,
                                         std::span<const std::string> added_later = {});

// Drops every trigger, view and index of `file` that `reference` does not have under the
// same name with the same statement: what a database from outside brings that runs or
// answers in place of the schema's own (a trigger fires on the program's own writes).
// Returns what was dropped as "trigger <name>", "view <name>", "index <name>". Throws
// sqlite::Error.
std::vector<std::string> drop_objects_not_in(Connection& file, Connection& reference);

// Quotes a text for use as an SQL string literal (VACUUM INTO and ATTACH take no bind).
std::string quote_literal(std::string_view s);

}  // namespace mavelin::sqlite
