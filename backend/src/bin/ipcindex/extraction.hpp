#pragma once
// The three text rules that pull commands, emitted events and tables out of a source
// file. They are plain patterns, not a parser: they fire inside comments and string
// literals too, which is accepted in exchange for never missing a declaration.
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ipcindex {

struct CommandEntry {
    std::string name;       // may be empty (a name piece beginning with "<" or "(")
    std::string signature;  // the function head as one line
    std::string doc;        // the "///" block above the marker as one line
    std::string file;       // display path
    std::size_t line = 0;   // where the signature starts, from 1
};

// Event name -> its sites ("file:line") in order of discovery, duplicates kept.
using EventIndex = std::map<std::string, std::vector<std::string>>;

struct TableEntry {
    std::string name;
    std::string body;  // what stands between the block's parentheses, trimmed
    std::string file;
    std::size_t line = 0;  // where the "CREATE TABLE IF NOT EXISTS" phrase begins
};

// Collects over all files, in the order the files are handed in.
struct Extraction {
    std::vector<CommandEntry> commands;
    EventIndex events;
    std::vector<TableEntry> tables;

    // The three rules over one file, in their fixed order.
    void add_file(std::string_view display_path, std::string_view text,
                  const std::vector<std::string>& lines);
    // Stable by name, byte-wise, so equal names keep file order, then line order.
    void sort();
};

void extract_commands(std::string_view display_path, const std::vector<std::string>& lines,
                      std::vector<CommandEntry>& out);
void extract_events(std::string_view display_path, std::string_view text, EventIndex& out);
void extract_tables(std::string_view display_path, std::string_view text,
                    std::vector<TableEntry>& out);

}  // namespace ipcindex
