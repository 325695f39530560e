/*
 * Exercises the index tool's source scan on real folders: finding the back end's source folder,
 * walking it for .cpp files, turning paths into display text and reading files into lines. Tests
 * that need files build them in a TempTree, call the scan and compare the plain values it returns.
 * The walk's results pass through relative_list, so those checks cover collect_source_files and
 * display_path together, order included. Tests share no state, and a tree vanishes when its
 * TempTree goes out of scope.
 */
#include "ipcindex/source_scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_fixture.hpp"

namespace ipcindex {
namespace {

using ipcindex_test::TempTree;
namespace fs = std::filesystem;

// Makes the walk's result comparable with fixed text: the temporary folder's name differs from run
// to run, so paths are cut down to what follows `root`. The walk's order is kept as it came, since
// the callers check sorting too.
std::vector<std::string> relative_list(const TempTree& tree, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& p : collect_source_files(root)) out.push_back(display_path(p, root));
    (void)tree;
    return out;
}

TEST(Locate, BackendFolderWinsThenSrcThenNothing) {
    TempTree both;
    fs::create_directories(both / "backend/src");
    fs::create_directories(both / "src");
    auto at = locate(both.root());
    ASSERT_TRUE(at);
    EXPECT_EQ(at->source_root, both.root() / "backend" / "src");
    EXPECT_EQ(at->repository_root, both.root());
    EXPECT_EQ(at->output_folder, both.root() / "docs" / "generated");

    // Started inside the back-end folder: the output lands beside it, as from the root.
    at = locate(both / "backend");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->source_root, both.root() / "backend" / "src");
    EXPECT_EQ(at->output_folder, both.root() / "docs" / "generated");

    // A back-end folder without "src" still counts; whether src exists is not asked.
    TempTree bare;
    fs::create_directories(bare / "backend");
    at = locate(bare.root());
    ASSERT_TRUE(at);
    EXPECT_EQ(at->source_root, bare.root() / "backend" / "src");

    // A file named like the back-end folder does not count; the back-end folder's own
    // "src" then does, however the working folder is written.
    TempTree file_named;
    // write_file creates the parent first, so this makes a folder "backend" holding a plain file
    // of the same name.
    ipcindex_test::write_file(file_named / "backend/backend", "not a folder");
    fs::create_directories(file_named / "backend/src");
    // The second spelling ends in a slash, which makes the path's filename() empty. A lookup that
    // recognised the back-end folder by its last component alone would miss it.
    for (const fs::path& start : {file_named / "backend", file_named / "backend/"}) {
        SCOPED_TRACE(start);
        at = locate(start);
        ASSERT_TRUE(at);
        EXPECT_EQ(at->source_root, file_named / "backend/src");
        EXPECT_EQ(at->repository_root, file_named.root());
    }

    TempTree neither;
    // Neither rule can apply here: there is no "backend" entry, and "src" is a file in a folder
    // not named "backend".
    ipcindex_test::write_file(neither / "src", "a file");
    EXPECT_FALSE(locate(neither.root()));

    // Any other folder's "src" is not the back end's: the front end has one, and so
    // may a folder that merely holds a copy of the back end's sources.
    TempTree repo;
    fs::create_directories(repo / "backend/src");
    fs::create_directories(repo / "frontend/src");
    fs::create_directories(repo / "old/src");
    EXPECT_FALSE(locate(repo / "frontend"));
    EXPECT_FALSE(locate(repo / "old"));
}

TEST(Walk, SkipsBinAndTargetAndSortsComponentWise) {
    TempTree tree;
    // Folder names are matched whole and by case: "bin" and "target" are skipped at any depth,
    // while "Bin" and "targets" are walked. The extension follows std::filesystem: ".cpp" is a
    // name without an extension, but "..cpp" is the stem "." with the extension ".cpp" and is
    // listed.
    tree.write({
        {"src/a.cpp", ""},
        {"src/a/z.cpp", ""},
        {"src/B.cpp", ""},
        {"src/a_b.cpp", ""},
        {"src/bin/tool.cpp", ""},
        {"src/deep/x/bin/tool.cpp", ""},
        {"src/deep/target/t.cpp", ""},
        {"src/deep/target/inner/t.cpp", ""},
        {"src/Bin/kept.cpp", ""},
        {"src/targets/kept.cpp", ""},
        {"src/deep/bin", "a file named bin is no folder"},
        {"src/upper.CPP", ""},
        {"src/.cpp", ""},
        {"src/..cpp", ""},
        {"src/noext", ""},
        {"src/header.hpp", ""},
        {"src/x.cpp.bak", ""},
    });
    fs::create_directories(tree / "src/bin.cpp");  // a folder with the extension: walked, not listed
    tree.write({{"src/bin.cpp/in.cpp", ""}});
    // Paths compare one component at a time. "a" is a prefix of "a.cpp", so a/z.cpp comes before
    // a.cpp; comparing whole strings would swap them, because '.' sorts before '/'. Capitals sort
    // before small letters, as their byte values do.
    EXPECT_EQ(relative_list(tree, tree / "src"),
              (std::vector<std::string>{"..cpp", "B.cpp", "Bin/kept.cpp", "a/z.cpp", "a.cpp", "a_b.cpp",
                                        "bin.cpp/in.cpp", "targets/kept.cpp"}));
}

TEST(Walk, FollowsLinksButEndsOnCycles) {
    TempTree tree;
    tree.write({{"outside/shared.cpp", ""}, {"src/real/r.cpp", ""}});
    fs::create_directory_symlink(tree / "outside", tree / "src/linked");
    // Following this link or the next one would reach r.cpp again under ever longer names. The
    // expected list has it once, as real/r.cpp.
    fs::create_directory_symlink(tree / "src", tree / "src/real/loop");  // back to the root
    fs::create_directory_symlink(tree / "src/real", tree / "src/real/self");
    fs::create_symlink(tree / "outside/shared.cpp", tree / "src/file_link.cpp");
    // The link is listed though its target is missing: the walk does not need a file to be
    // readable. Likewise shared.cpp appears twice, once under each link's name, so links are not
    // resolved to one real path.
    fs::create_symlink(tree / "missing.cpp", tree / "src/dangling.cpp");
    EXPECT_EQ(relative_list(tree, tree / "src"),
              (std::vector<std::string>{"dangling.cpp", "file_link.cpp", "linked/shared.cpp", "real/r.cpp"}));
}

TEST(Walk, MissingOrUnlistableRootGivesNothing) {
    TempTree tree;
    EXPECT_TRUE(collect_source_files(tree / "backend/src").empty());
    tree.write({{"src/locked/hidden.cpp", ""}, {"src/open.cpp", ""}});
    fs::permissions(tree / "src/locked", fs::perms::none);
    const auto files = relative_list(tree, tree / "src");
    // Restored before the tree is removed: TempTree's destructor adds permissions to its root
    // only, so a locked subfolder that is not empty would keep an ordinary user from deleting the
    // tree.
    fs::permissions(tree / "src/locked", fs::perms::owner_all);
    if (::geteuid() != 0) {  // root lists any folder
        EXPECT_EQ(files, (std::vector<std::string>{"open.cpp"}));
    }
}

TEST(DisplayPath, RelativeWithForwardSlashesAndLossyText) {
    const fs::path root = "/r/backend/src";
    EXPECT_EQ(display_path(root / "stats" / "database.cpp", root), "stats/database.cpp");
    EXPECT_EQ(display_path(root / "main.cpp", root), "main.cpp");
    // On POSIX a backslash is an ordinary character in a file name, yet it is shown as a slash.
    EXPECT_EQ(display_path("/r/backend/src/a\\b.cpp", root), "a/b.cpp");
    // Two marks, not one: FF can never start a character, and C3 starts a two-byte one that "n"
    // does not continue.
    EXPECT_EQ(display_path(root / "bad\xff\xc3name.cpp", root), "bad\uFFFD\uFFFDname.cpp");
    EXPECT_EQ(display_path("/elsewhere/x.cpp", root), "/elsewhere/x.cpp");
}

TEST(Lines, LineFeedsCarriageReturnsAndTheEnd) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    // A line feed ends a line rather than separating two, so "a\nb\n" has two lines and "\n" has
    // one empty line. Just one carriage return directly before a line feed is dropped: "a\r\r\n"
    // keeps its first, and "b\r" at the end of the text keeps its own.
    const std::vector<Case> cases = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\n\r\nb", {"a", "", "b"}},
        {"a\r\r\nb\r", {"a\r", "b\r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(split_lines(c.text), c.lines);
    }
}

TEST(ReadSourceFile, InvalidUtf8AndUnreadableFilesGiveNothing) {
    TempTree tree;
    tree.write({
        {"src/ok.cpp", "auto x = \"\u00e9\";\r\nnext\n"},
        {"src/latin1.cpp", "caf\xe9\n"},
        {"src/surrogate.cpp", "\xed\xa0\x80"},
        {"src/overlong.cpp", "\xc0\xaf"},
        {"src/empty.cpp", ""},
        {"src/bom.cpp", "\xEF\xBB\xBF/// Lists.\r\n[[mavelin::command]]\r\n"},
    });
    const fs::path root = tree / "src";
    const auto ok = read_source_file(root / "ok.cpp", root);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->display_path, "ok.cpp");
    EXPECT_EQ(ok->lines, (std::vector<std::string>{"auto x = \"\u00e9\";", "next"}));
    // E9 announces a three-byte character, but a line feed follows. The next two files hold an
    // encoded surrogate and an overlong slash, which a check of lead and continuation bytes alone
    // would let through.
    EXPECT_FALSE(read_source_file(root / "latin1.cpp", root));
    EXPECT_FALSE(read_source_file(root / "surrogate.cpp", root));
    EXPECT_FALSE(read_source_file(root / "overlong.cpp", root));
    EXPECT_FALSE(read_source_file(root / "absent.cpp", root));
    // A byte-order mark is dropped, so the first line reads as written.
    const auto bom = read_source_file(root / "bom.cpp", root);
    ASSERT_TRUE(bom);
    // The text keeps its carriage returns; the split lines do not.
    EXPECT_EQ(bom->text, "/// Lists.\r\n[[mavelin::command]]\r\n");
    EXPECT_EQ(bom->lines, (std::vector<std::string>{"/// Lists.", "[[mavelin::command]]"}));
    const auto empty = read_source_file(root / "empty.cpp", root);
    // An empty file is a successful read with zero lines, distinct from a failed read.
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->lines.empty());
}

}  // namespace
}  // namespace ipcindex
