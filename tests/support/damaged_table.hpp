#pragma once
// A store damaged where it counts, as a disk error or a copy cut short leaves it: the first
// page of one table is overwritten with garbage, so that reading the table fails while the
// file still opens and every other table reads.
#include <filesystem>
#include <string_view>

namespace mavelin::test {

// Overwrites the root page of `table` in the SQLite file `db_file`, after its write-ahead
// log is folded in. No connection to the file may be open.
void damage_table(const std::filesystem::path& db_file, std::string_view table);

}  // namespace mavelin::test
