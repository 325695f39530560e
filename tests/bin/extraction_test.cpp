/*
 * Runs three text scans over short snippets: functions behind a [[mavelin::command]] marker, names
 * given to .emit( calls, and CREATE TABLE IF NOT EXISTS blocks. Each scan appends to a container
 * the caller passes in, so one container can gather several files. Entries carry the file name as
 * given and a line counted from 1. The scans read text rather than parsed code, and the cases pin
 * down where that shows, as with events inside comments. The last test gathers two files in an
 * Extraction and sorts them.
 */
#include "ipcindex/extraction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipcindex/source_scan.hpp"

namespace ipcindex {
namespace {

// The list starts empty, so the result holds only what this text gives. The file name is just a
// label that comes back in the entries.
std::vector<CommandEntry> commands_of(const std::string& text, const std::string& file = "f.cpp") {
    std::vector<CommandEntry> out;
    extract_commands(file, split_lines(text), out);
    return out;
}

// With found false the result must be empty and the fields after it are not looked at. line is
// where the signature starts, not where the marker stands.
struct CommandCase {
    const char* what;
    std::string source;
    bool found;
    std::string name, signature, doc;
    std::size_t line;
};

// The signature starts at the first line after the marker that is neither blank nor led by an
// attribute standing alone, and runs through the line with the opening brace, joined by single
// blanks. A brace that ends it is dropped, while a body closed on that line stays. The name is
// what follows auto up to ( or <, so g<T>(T t) gives g.
TEST(CommandRule, TableOfSources) {
    // The doc is gathered upwards from the marker: blank and attribute lines are passed over, a
    // plain comment or code ends it. Its lines are joined by one blank each, so "First.", an empty
    // line and "Third." leave two blanks in a row.
    const std::vector<CommandCase> cases = {
        {"plain command with two doc lines",
         "/// Adds a folder.\n/// Returns the count.\n[[mavelin::command]]\n"
         "auto library_add_folder(LibraryDatabase& db, std::string path) -> Result<json> {\n"
         "    return 1;\n}\n",
         true, "library_add_folder",
         "auto library_add_folder(LibraryDatabase& db, std::string path) -> Result<json>",
         "Adds a folder. Returns the count.", 4},
        {"marker indented inside a namespace, options in parentheses",
         "namespace x {\n    [[mavelin::command(async)]]\n    auto f() -> Result<int> {\n", true, "f",
         "auto f() -> Result<int>", "", 3},
        {"marker behind a line comment is no marker",
         "// [[mavelin::command]]\nauto f() -> Result<int> {\n", false, "", "", "", 0},
        {"doc across a blank line and another attribute",
         "/// Kept.\n\n[[nodiscard]]\n[[mavelin::command]]\nauto f() -> Result<int> {}\n", true, "f",
         "auto f() -> Result<int> {}", "Kept.", 5},
        {"plain comment cuts the doc off",
         "/// Lost.\n// plain\n[[mavelin::command]]\nauto f() -> Result<int> {\n", true, "f",
         "auto f() -> Result<int>", "", 4},
        {"a bare // line cuts it off too",
         "/// Lost.\n//\n[[mavelin::command]]\nauto f() -> Result<int> {\n", true, "f",
         "auto f() -> Result<int>", "", 4},
        {"many slashes and an empty doc line leave two blanks",
         "//// First.\n///\n///   Third.\n[[mavelin::command]]\nauto f() -> Result<int> {\n", true,
         "f", "auto f() -> Result<int>", "First.  Third.", 5},
        {"signature over four lines, brace on the fourth",
         "[[mavelin::command]]\nauto f(\n    int a,\n    int b)\n    -> Result<int> {\n  return;\n}\n",
         true, "f", "auto f( int a, int b) -> Result<int>", "", 2},
        {"one-line body stays in the signature",
         "[[mavelin::command]]\nauto f() -> Result<int> { return 1; }\n", true, "f",
         "auto f() -> Result<int> { return 1; }", "", 2},
        {"attributes and blanks between marker and signature",
         "[[mavelin::command]]\n\n[[maybe_unused]] // for the tests\nstatic auto g<T>(T t) -> Result<T> {\n", true,
         "g", "static auto g<T>(T t) -> Result<T>", "", 4},
        {"an attribute sharing the function's line belongs to the signature",
         "[[mavelin::command]]\n[[nodiscard]] auto f(Db& db) -> Result<int> {\n    return 1;\n}\n"
         "[[nodiscard]] auto g() -> int {\n",
         true, "f", "[[nodiscard]] auto f(Db& db) -> Result<int>", "", 2},
        {"a helper's doc above its attribute-led line is not the command's",
         "/// Helper doc.\n[[nodiscard]] auto helper() -> int { return 1; }\n[[mavelin::command]]\n"
         "auto f() -> Result<int> {\n",
         true, "f", "auto f() -> Result<int>", "", 4},
        {"no function keyword before the brace",
         "[[mavelin::command]]\nstruct S {\n  auto f() -> int;\n};\n", false, "", "", "", 0},
        {"keyword as the last piece", "[[mavelin::command]]\nauto\n", false, "", "", "", 0},
        {"marker at the end of the file", "auto f() -> int {}\n[[mavelin::command]]\n\n", false, "", "",
         "", 0},
        {"function on the marker's own line is not taken from it",
         "[[mavelin::command]] auto a() -> Result<int> {}\nauto b() -> Result<int> {}\n", true, "b",
         "auto b() -> Result<int> {}", "", 2},
        {"a piece beginning with ( gives an empty name",
         "[[mavelin::command]]\nauto (weird) -> Result<int> {\n", true, "", "auto (weird) -> Result<int>",
         "", 2},
        {"no brace at all: every line to the end",
         "[[mavelin::command]]\nauto f()\n-> Result<int>;\n", true, "f", "auto f() -> Result<int>;", "", 2},
        {"windows line endings", "/// Doc.\r\n[[mavelin::command]]\r\nauto f() -> Result<int> {\r\n}\r\n",
         true, "f", "auto f() -> Result<int>", "Doc.", 3},
        {"unicode blanks count as white space",
         "\u3000/// Doc\u00a0\n[[mavelin::command]]\u2003\nauto\u00a0f() -> Result<int> {\n", true, "f",
         "auto\u00a0f() -> Result<int>", "Doc", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = commands_of(c.source);
        if (!c.found) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        // Has to be fatal, because got[0] does not exist in an empty list.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].name, c.name);
        EXPECT_EQ(got[0].signature, c.signature);
        EXPECT_EQ(got[0].doc, c.doc);
        EXPECT_EQ(got[0].line, c.line);
        EXPECT_EQ(got[0].file, "f.cpp");
    }
}

TEST(CommandRule, SearchGoesOnAfterTheMarkerNotAfterTheSignature) {
    // The first marker's signature runs over the second marker (no brace until the
    // end), yet the second marker is still found on its own.
    const auto got = commands_of(
        "[[mavelin::command]]\nauto a()\n/// B doc\n[[mavelin::command]]\nauto b() -> Result<int> {\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "a");
    // With no brace of its own, a() takes in every line up to the brace of b(), the doc and the
    // marker included.
    EXPECT_EQ(got[0].signature, "auto a() /// B doc [[mavelin::command]] auto b() -> Result<int>");
    EXPECT_EQ(got[1].name, "b");
    EXPECT_EQ(got[1].doc, "B doc");
    EXPECT_EQ(got[1].line, 5u);
}

// Only an ordinary string literal counts, straight after .emit( or after white space. A constant,
// a raw string and emit_all are passed over, and an empty name is dropped. Comments are not
// skipped, so in:comment is listed.
TEST(EventRule, SitesNamesAndNonMatches) {
    EventIndex events;
    extract_events("a.cpp",
                   "app.emit(\"player:state\", p);\n"
                   "app.emit(\n    \"library:changed\", x);\n"  // argument on the next line
                   "app.emit_all(\"nope\", x);\n"               // method only begins with emit
                   "app.emit(kConstant, x);\n"
                   "app.emit(R\"(raw)\", x);\n"
                   "// app.emit(\"in:comment\", x);\n"
                   "app.emit(\"esc\\\"aped\", x); app.emit(\"player:state\", q);\n"
                   "app.emit(\"\", x);\n",
                   events);
    // Uses the same index again, so this site joins those a.cpp already has under player:state.
    extract_events("b.cpp", "x.emit( \"player:state\", 1);\n", events);
    const EventIndex expected = {
        {"esc\\\"aped", {"a.cpp:8"}},
        {"in:comment", {"a.cpp:7"}},
        {"library:changed", {"a.cpp:2"}},
        {"player:state", {"a.cpp:1", "a.cpp:8", "b.cpp:1"}},
    };
    EXPECT_EQ(events, expected);
}

TEST(EventRule, TwoCallsOnOneLineGiveTheSameSiteTwice) {
    EventIndex events;
    extract_events("x/y.cpp", "\n\na.emit(\"e\"); b.emit(\"e\");", events);
    EXPECT_EQ(events, (EventIndex{{"e", {"x/y.cpp:3", "x/y.cpp:3"}}}));
}

// The cut-off texts end after the parenthesis, after blanks, inside the literal and on a
// backslash, where stepping over the escaped character would pass the end. They record nothing,
// while the last text shows that a closed name at the very end still counts.
TEST(EventRule, TextEndingInsideACallStopsCleanly) {
    for (const std::string text : {"a.emit(", "a.emit(  ", "a.emit(\"open", "a.emit(\"x\\", ".emit(",
                                   "a.emit(\"ok\")"}) {
        SCOPED_TRACE(text);
        EventIndex events;
        extract_events("f.cpp", text, events);
        if (text == "a.emit(\"ok\")") {
            EXPECT_EQ(events.size(), 1u);
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

// The phrase matches in any letter case but with single blanks only, so spaced is missed. The name
// ends at the first character that is no letter, digit or underscore: main.tracks gives main, and
// a name opening with a quote gives no entry.
TEST(TableRule, NamesBodiesAndLines) {
    std::vector<TableEntry> tables;
    extract_tables("s.cpp",
                   "db.exec(R\"(\n"
                   "create table if not exists plays (id INTEGER PRIMARY KEY, at TEXT DEFAULT (datetime('now'))));\n"
                   "CREATE TABLE  IF NOT EXISTS spaced (a);\n"
                   "CREATE TABLE IF NOT EXISTS main.tracks (path TEXT);\n"
                   "CREATE TABLE IF NOT EXISTS \"quoted\" (a);\n"
                   "Create Table If Not Exists Ünïcode_2\n(\n    x\n);\n"
                   "CREATE TABLE IF NOT EXISTS nobody;\n",
                   tables);
    struct Want {
        const char* name;
        const char* body;
        std::size_t line;
    };
    // The body runs from the first ( to the ) that matches it, so the inner pair of
    // datetime('now') stays whole, and white space at both ends is trimmed. The line is that of
    // the phrase: 6 for Ünïcode_2, though its parenthesis opens on 7.
    const std::vector<Want> want = {
        {"plays", "id INTEGER PRIMARY KEY, at TEXT DEFAULT (datetime('now'))", 2},
        {"main", "path TEXT", 4},
        {"Ünïcode_2", "x", 6},
        // No parenthesis anywhere after the phrase: an empty body.
        {"nobody", "", 10},
    };
    ASSERT_EQ(tables.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(tables[i].name, want[i].name);
        EXPECT_EQ(tables[i].body, want[i].body);
        EXPECT_EQ(tables[i].line, want[i].line);
        EXPECT_EQ(tables[i].file, "s.cpp");
    }
}

// Without a matching ) the body runs to the end of the text. In t (a, (b) the only ) closes the
// inner block, so the outer one is still open there.
TEST(TableRule, UnclosedBlocksStayInsideTheText) {
    struct Case {
        std::string text;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"CREATE TABLE IF NOT EXISTS t (a, (b)", "a, (b)"},
        {"CREATE TABLE IF NOT EXISTS t (", ""},
        {"CREATE TABLE IF NOT EXISTS t", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<TableEntry> tables;
        extract_tables("f.cpp", c.text, tables);
        ASSERT_EQ(tables.size(), 1u);
        EXPECT_EQ(tables[0].name, "t");
        EXPECT_EQ(tables[0].body, c.body);
    }
    std::vector<TableEntry> tables;
    // With no name there is no entry, whereas a name without a body above still gives one.
    extract_tables("f.cpp", "CREATE TABLE IF NOT EXISTS", tables);  // nothing after the phrase
    EXPECT_TRUE(tables.empty());
}

// Names compare by byte, so capitals come first: B is 66 and a is 97, which puts Beta before
// alpha. Equal names keep the order in which they were added, a.cpp before b.cpp.
TEST(Sorting, StableByNameBytes) {
    Extraction found;
    const std::string first =
        "[[mavelin::command]]\nauto zeta() -> R {\n"
        "[[mavelin::command]]\nauto Beta() -> R {\n"
        "[[mavelin::command]]\nauto alpha() -> R {\n"
        "CREATE TABLE IF NOT EXISTS t (a)\nCREATE TABLE IF NOT EXISTS T (b)\n";
    found.add_file("a.cpp", first, split_lines(first));
    const std::string second = "[[mavelin::command]]\nauto alpha(int) -> R {\nCREATE TABLE IF NOT EXISTS t (c)\n";
    found.add_file("b.cpp", second, split_lines(second));
    // Called once both files are in, since entries are gathered in the order found, with zeta
    // first.
    found.sort();
    std::vector<std::string> order;
    for (const auto& c : found.commands) order.push_back(c.name + "@" + c.file);
    EXPECT_EQ(order, (std::vector<std::string>{"Beta@a.cpp", "alpha@a.cpp", "alpha@b.cpp", "zeta@a.cpp"}));
    order.clear();
    for (const auto& t : found.tables) order.push_back(t.name + "=" + t.body);
    EXPECT_EQ(order, (std::vector<std::string>{"T=b", "t=a", "t=c"}));
}

}  // namespace
}  // namespace ipcindex
