// Dropped files: the URI list a file manager offers becomes the local paths, in order.
#include <gtest/gtest.h>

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
