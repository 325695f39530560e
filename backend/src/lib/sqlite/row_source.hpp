#pragma once
// Rows the program holds in memory, read by SQL as a table-valued function:
//
//     SELECT a, b FROM name(?1) ORDER BY rowid
//
// with ?1 bound to a RowSource by bind_rows. One INSERT … SELECT then takes thousands of
// rows without a statement step per row and without a table to stage them in first.
// The rowid is the row's index in the source, starting at 0.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/sqlite/sqlite.hpp"

struct sqlite3_context;

namespace mavelin::sqlite {

// What a source sets for one column of one row. Text is not copied: it must stay valid
// until the statement reading the source has finished stepping.
class ColumnResult {
public:
    explicit ColumnResult(sqlite3_context* ctx) noexcept : ctx_(ctx) {}
    void null() noexcept;
    void integer(std::int64_t v) noexcept;
    void real(double v) noexcept;
    void text(std::string_view v) noexcept;
    template <class T>
    void optional_integer(const std::optional<T>& v) noexcept {
        if (v)
            integer(static_cast<std::int64_t>(*v));
        else
            null();
    }
    void optional_real(const std::optional<double>& v) noexcept {
        if (v)
            real(*v);
        else
            null();
    }
    void optional_text(const std::optional<std::string>& v) noexcept {
        if (v)
            text(*v);
        else
            null();
    }

private:
    sqlite3_context* ctx_;
};

class RowSource {
public:
    virtual ~RowSource() = default;
    virtual std::size_t size() const noexcept = 0;
    // Sets column `col` (0-based, in the order the columns were defined) of row `row`.
    virtual void column(std::size_t row, int col, ColumnResult& out) const noexcept = 0;
};

// A source of `size` rows whose columns `f(row, col, out)` sets.
template <class F>
class RowsOf final : public RowSource {
public:
    RowsOf(std::size_t size, F f) : size_(size), f_(std::move(f)) {}
    std::size_t size() const noexcept override { return size_; }
    void column(std::size_t row, int col, ColumnResult& out) const noexcept override { f_(row, col, out); }

private:
    std::size_t size_;
    F f_;
};

// Defines the function `name` on this connection with the given column names. A query
// that does not pass a source reads no rows.
void define_row_source(Connection& c, const char* name, std::vector<std::string> columns);

// Binds the source at parameter `i`; the source must outlive the statement's steps.
Statement& bind_rows(Statement& st, int i, const RowSource& source);

}  // namespace mavelin::sqlite
