#pragma once
// A LIKE that ignores the case of every letter, not only of ASCII's as SQLite's does, and
// finds an accented letter in either of its spellings (one character, or the base letter and
// a combining mark, as tags and names written on some systems hold it).
#include <string>
#include <string_view>
#include <vector>

#include "lib/sqlite/sqlite.hpp"

namespace mavelin::sqlite {

// The SQL function fold_case(text): full Unicode case folding (fold_case_unicode), every
// apostrophe written as the typewriter's.
inline constexpr const char* kFoldCaseFunction = "fold_case";

// Defines fold_case on `conn`, unless it has it: defining it again would wait for every
// running statement of the connection. Throws sqlite::Error.
void define_fold_case(Connection& conn);

// The two parameters of one spelling's test. `folded` is the pattern with its case folded,
// which the folded text must match; `shape` is the pattern with each letter outside ASCII
// and each apostrophe as any one character (one that folds into several, and "ss", as any
// run of them), which LIKE tests at its own cost and which every text holding that spelling
// has, so that only the texts that may match are folded (folding every row made a search of
// a large library fifty times slower).
struct FoldedPattern {
    std::string folded;
    std::string shape;
};

// What a case-blind match of the LIKE pattern `pattern` needs beyond LIKE itself: one
// FoldedPattern per distinct spelling (as given, composed, decomposed), its "%" and "_"
// still wildcards. None for ASCII that no other letter folds into (the capitals of ß are
// SS, so a text spelt with ß may hold what "ss" looks for) and that holds no apostrophe
// (a text may spell it typographically), which LIKE alone finds.
std::vector<FoldedPattern> folded_patterns(std::string_view pattern);

// "(<expr> LIKE ?<shape> AND fold_case(<expr>) LIKE ?<folded>)".
std::string folded_like_sql(std::string_view expr, int folded_param, int shape_param);

}  // namespace mavelin::sqlite
