// The Subsonic-compatible server driven by a real client: the published npm client library
// (tests/server/subsonic_client, a dev dependency of the tests only) goes through every
// method the server offers on a library scanned from generated tagged files with a cover.
#include <gtest/gtest.h>

#include <filesystem>

#include "library/folder_scan.hpp"
#include "server/api_fixture.hpp"
#include "server/subsonic_config.hpp"
#include "support/audio_fixtures.hpp"
#include "support/child_process.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

namespace {

const fs::path kClient = fs::path(MAVELIN_SOURCE_DIR) / "tests/server/subsonic_client";

class SubsonicClientTest : public test::ApiServerTest {
protected:
    void check_client_run(const std::string& mode, const fs::path& music);
};

TEST_F(SubsonicClientTest, ThePublishedClientLibraryGetsEveryMethodAnswered) {
    if (!fs::exists(kClient / "node_modules/subsonic-api"))
        GTEST_SKIP() << "the client library is not installed (npm ci in " << kClient << ")";
    // ASCII: the client hashes the password's UTF-16 code units, not its UTF-8 bytes.
    ASSERT_TRUE(server::save_subsonic_server_config(*settings, {true, "anna", "Sesam oeffne dich!", false, false}).ok());

    const auto music = dir / "music";
    fs::create_directories(music / "Blue Moon");
    fs::create_directories(music / "X");
    auto tagged = [](const fs::path& p, const std::string& title, const std::string& artist, const std::string& album,
                     int track) {
        return test::make_with_ffmpeg(p, {}, "-metadata title='" + title + "' -metadata artist='" + artist +
                                                 "' -metadata album='" + album + "' -metadata date=2021 -metadata track=" +
                                                 std::to_string(track));
    };
    ASSERT_TRUE(tagged(music / "Blue Moon/01.flac", "Erstes Lied", "Nova", "Blue Moon", 1));
    ASSERT_TRUE(tagged(music / "Blue Moon/02.flac", "Zweites Lied", "Nova", "Blue Moon", 2));
    ASSERT_TRUE(tagged(music / "X/01.mp3", "Anderes", "The Nova", "X", 1));
    ASSERT_EQ(test::run_shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=red:s=32x32 "
                              "-frames:v 1 '" + (music / "Blue Moon/cover.jpg").string() + "'"),
              0);
    {
        test::TestApp app;
        library::ScanProgress progress(app);
        std::lock_guard lock(library::folder_scan_lock());
        ASSERT_EQ(library::scan_folder_into_library(*library_db, music.string(), {}, progress), 3u);
    }

    // As a client asks by default, and as it posts its parameters in a form when told to.
    for (const char* mode : {"get", "post"}) {
        SCOPED_TRACE(mode);
        check_client_run(mode, music);
    }
}

void SubsonicClientTest::check_client_run(const std::string& mode, const fs::path& music) {
    test::ChildProcess node({"node", (kClient / "drive.mjs").string(), base, "anna", "Sesam oeffne dich!", mode});
    const auto status = node.wait(60000);
    ASSERT_TRUE(status && *status == 0) << node.err();
    const auto out = parse_strict(node.out());

    EXPECT_EQ(dump(out["extensions"]), R"([{"name":"formPost","versions":[1]}])");
    EXPECT_EQ(out["ping"], "ok");
    EXPECT_EQ(out["license"], json::parse(R"({"valid":true})"));
    EXPECT_EQ(dump(out["folders"]), R"({"musicFolder":[{"id":1,"name":"Lokal"}]})");
    EXPECT_EQ(dump(out["index"]), R"([["N",["Nova"]],["T",["The Nova"]]])");
    EXPECT_TRUE(out["indexesSame"].get<bool>());
    EXPECT_EQ(dump(out["albums"]), R"([["Blue Moon",2]])");
    EXPECT_EQ(dump(out["albumSongs"]), R"(["Erstes Lied","Zweites Lied"])");
    EXPECT_EQ(dump(out["song"]),
              R"({"title":"Erstes Lied","artist":"Nova","album":"Blue Moon","track":1,"year":2021,"members":16})");
    // "Blue Moon" goes out form-encoded as Blue+Moon.
    EXPECT_EQ(dump(out["search3"]), R"(["Erstes Lied","Zweites Lied"])");
    EXPECT_EQ(dump(out["search2"]), R"(["Anderes","Erstes Lied","Zweites Lied"])");
    EXPECT_EQ(dump(out["playlists"]), "{}");

    EXPECT_EQ(out["cover"]["status"], 200);
    EXPECT_EQ(out["cover"]["type"], "image/jpeg");
    EXPECT_EQ(out["cover"]["length"], fs::file_size(music / "Blue Moon/cover.jpg"));
    // The album and its artist hand out cover ids of their own, which open the same picture.
    EXPECT_EQ(out["albumCover"], out["cover"]);
    EXPECT_EQ(out["artistCover"], out["cover"]);
    EXPECT_EQ(out["disposition"], "attachment; filename=\"01.flac\"; filename*=UTF-8''01.flac");
    const auto size = fs::file_size(music / "Blue Moon/01.flac");
    EXPECT_EQ(out["stream"]["status"], 200);
    EXPECT_EQ(out["stream"]["length"], size);
    for (const char* ranged : {"downloadRange", "streamRange"}) {
        EXPECT_EQ(out[ranged]["status"], 206) << ranged;
        EXPECT_EQ(out[ranged]["length"], 4) << ranged;
        EXPECT_EQ(out[ranged]["range"], "bytes 0-3/" + std::to_string(size)) << ranged;
    }
    EXPECT_EQ(dump(out["missing"]), R"({"code":70,"message":"track not in library"})");
}

}  // namespace
