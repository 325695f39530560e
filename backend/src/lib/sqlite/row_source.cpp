#include "lib/sqlite/row_source.hpp"

#include <sqlite3.h>

#include <limits>
#include <new>

#include <fmt/format.h>

namespace mavelin::sqlite {

namespace {

// The pointer type SQLite checks when the function reads its argument: a source bound
// under another type (or a plain value) reads as none.
constexpr const char* kPointerType = "mavelin.row_source";

struct Module {
    std::vector<std::string> columns;
};

struct Table {
    sqlite3_vtab base{};
    int source_column = 0;
};

struct Cursor {
    sqlite3_vtab_cursor base{};
    const RowSource* source = nullptr;
    std::size_t row = 0;
};

int connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char** err) {
    const auto& m = *static_cast<const Module*>(aux);
    std::string schema = "CREATE TABLE x(";
    for (const auto& name : m.columns) schema += fmt::format("\"{}\", ", name);
    schema += "source HIDDEN)";
    if (int rc = sqlite3_declare_vtab(db, schema.c_str()); rc != SQLITE_OK) {
        *err = sqlite3_mprintf("%s", sqlite3_errmsg(db));
        return rc;
    }
    auto* t = new (std::nothrow) Table;
    if (!t) return SQLITE_NOMEM;
    t->source_column = static_cast<int>(m.columns.size());
    *out = &t->base;
    return SQLITE_OK;
}

int disconnect(sqlite3_vtab* vt) {
    delete reinterpret_cast<Table*>(vt);
    return SQLITE_OK;
}

// Only a scan with the source given is usable; rows come in source order, so an ORDER BY
// rowid needs no sorting.
int best_index(sqlite3_vtab* vt, sqlite3_index_info* info) {
    const int source_column = reinterpret_cast<Table*>(vt)->source_column;
    bool given = false;
    for (int i = 0; i < info->nConstraint; ++i) {
        const auto& c = info->aConstraint[i];
        if (c.iColumn != source_column) continue;
        if (c.op != SQLITE_INDEX_CONSTRAINT_EQ || !c.usable) return SQLITE_CONSTRAINT;
        info->aConstraintUsage[i].argvIndex = 1;
        info->aConstraintUsage[i].omit = 1;
        given = true;
    }
    if (!given) return SQLITE_CONSTRAINT;
    info->idxNum = 1;
    info->estimatedCost = 1000;
    if (info->nOrderBy == 1 && info->aOrderBy[0].iColumn == -1 && !info->aOrderBy[0].desc) info->orderByConsumed = 1;
    return SQLITE_OK;
}

int open_cursor(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
    auto* c = new (std::nothrow) Cursor;
    if (!c) return SQLITE_NOMEM;
    *out = &c->base;
    return SQLITE_OK;
}

int close_cursor(sqlite3_vtab_cursor* cur) {
    delete reinterpret_cast<Cursor*>(cur);
    return SQLITE_OK;
}

int filter(sqlite3_vtab_cursor* cur, int, const char*, int argc, sqlite3_value** argv) {
    auto* c = reinterpret_cast<Cursor*>(cur);
    c->row = 0;
    c->source = argc >= 1 ? static_cast<const RowSource*>(sqlite3_value_pointer(argv[0], kPointerType)) : nullptr;
    return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* cur) {
    ++reinterpret_cast<Cursor*>(cur)->row;
    return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* cur) {
    const auto* c = reinterpret_cast<Cursor*>(cur);
    return !c->source || c->row >= c->source->size();
}

int column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int col) {
    const auto* c = reinterpret_cast<Cursor*>(cur);
    ColumnResult out(ctx);
    if (col == reinterpret_cast<Table*>(cur->pVtab)->source_column)
        out.null();
    else
        c->source->column(c->row, col, out);
    return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
    *out = static_cast<sqlite3_int64>(reinterpret_cast<Cursor*>(cur)->row);
    return SQLITE_OK;
}

// Eponymous only (no xCreate): the function exists on the connection without a CREATE
// VIRTUAL TABLE, and nothing of it is written into the file.
const sqlite3_module kModule = {
    /* iVersion */ 0,
    /* xCreate */ nullptr,
    /* xConnect */ connect,
    /* xBestIndex */ best_index,
    /* xDisconnect */ disconnect,
    /* xDestroy */ nullptr,
    /* xOpen */ open_cursor,
    /* xClose */ close_cursor,
    /* xFilter */ filter,
    /* xNext */ next,
    /* xEof */ eof,
    /* xColumn */ column,
    /* xRowid */ rowid,
    /* xUpdate */ nullptr,
    /* xBegin */ nullptr,
    /* xSync */ nullptr,
    /* xCommit */ nullptr,
    /* xRollback */ nullptr,
    /* xFindFunction */ nullptr,
    /* xRename */ nullptr,
    /* xSavepoint */ nullptr,
    /* xRelease */ nullptr,
    /* xRollbackTo */ nullptr,
    /* xShadowName */ nullptr,
};

}  // namespace

void ColumnResult::null() noexcept { sqlite3_result_null(ctx_); }
void ColumnResult::integer(std::int64_t v) noexcept { sqlite3_result_int64(ctx_, v); }
void ColumnResult::real(double v) noexcept { sqlite3_result_double(ctx_, v); }
void ColumnResult::text(std::string_view v) noexcept {
    if (v.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        sqlite3_result_error_toobig(ctx_);
        return;
    }
    sqlite3_result_text(ctx_, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

void define_row_source(Connection& c, const char* name, std::vector<std::string> columns) {
    auto* m = new Module{std::move(columns)};
    const int rc = sqlite3_create_module_v2(c.raw(), name, &kModule, m,
                                            [](void* p) { delete static_cast<Module*>(p); });
    // SQLite calls the destructor itself when the call fails.
    if (rc != SQLITE_OK) throw Error(fmt::format("row source {}: {}", name, sqlite3_errmsg(c.raw())), rc);
}

Statement& bind_rows(Statement& st, int i, const RowSource& source) {
    const int rc = sqlite3_bind_pointer(st.raw(), i, const_cast<RowSource*>(&source), kPointerType, nullptr);
    if (rc != SQLITE_OK) throw Error(fmt::format("bind of rows failed: {}", sqlite3_errstr(rc)), rc);
    return st;
}

}  // namespace mavelin::sqlite
