// Dropped files: the URI list a file manager offers becomes the local paths, in order.
#include <gtest/gtest.h>

#include <glib.h>

#include "shell/desktop/file_drop.hpp"

using namespace mavelin;

TEST(FileDrop, UriListsBecomeLocalPaths) {
    struct Case {
        std::string list;
        std::vector<std::string> paths;
    } cases[] = {
        {"file:///home/u/Musik/a%20b.mp3\r\nfile:///home/u/Musik/K%C3%B6ln.flac\r\n",
         {"/home/u/Musik/a b.mp3", "/home/u/Musik/Köln.flac"}},
        // A folder, without the final line end, with a trailing NUL as some sources send.
        {std::string("file:///srv/music/Album", 23) + '\0', {"/srv/music/Album"}},
        // Comments, blank lines and addresses that are not local files are left out.
        {"# dragged from a browser\r\n\r\nhttps://example.com/a.mp3\r\nfile:///tmp/x.ogg\n", {"/tmp/x.ogg"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::dropped_paths(c.list), c.paths) << c.list;
}

// A file address names its machine: one of another machine (a share's server) is not the
// file of the same path here, which may be another file or one the user never chose.
TEST(FileDrop, FilesOfAnotherMachineAreLeftOut) {
    const std::string own = g_get_host_name();
    struct Case {
        std::string list;
        std::vector<std::string> paths;
    } cases[] = {
        {"file://nas/music/a.mp3\r\nfile://localhost/tmp/b.mp3\r\nfile://LOCALHOST/tmp/c.mp3\r\n",
         {"/tmp/b.mp3", "/tmp/c.mp3"}},
        {"file://" + own + "/tmp/d.flac\r\nfile://nas.example/etc/passwd\r\n", {"/tmp/d.flac"}},
        {"file:///tmp/e.ogg\r\n", {"/tmp/e.ogg"}},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::dropped_paths(c.list), c.paths) << c.list;
}
