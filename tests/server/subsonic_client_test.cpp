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
    // Two tagged songs of Nova's with a cover beside them, one of The Nova's without, and a
    // file with no tags at all.
    void scan_library(const fs::path& music);
};

void SubsonicClientTest::scan_library(const fs::path& music) {
    // ASCII: the client hashes the password's UTF-16 code units, not its UTF-8 bytes.
    ASSERT_TRUE(server::save_subsonic_server_config(*settings, {true, "anna", "Sesam oeffne dich!", false, false}).ok());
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
    fs::create_directories(music / "Loose");
    ASSERT_TRUE(test::make_with_ffmpeg(music / "Loose/untagged.flac", {}, "-map_metadata -1"));
    ASSERT_EQ(test::run_shell("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=red:s=32x32 "
                              "-frames:v 1 '" + (music / "Blue Moon/cover.jpg").string() + "'"),
              0);
    {
        test::TestApp app;
        library::ScanProgress progress(app);
        std::lock_guard lock(library::folder_scan_lock());
        ASSERT_EQ(library::scan_folder_into_library(*library_db, music.string(), {}, progress), 4u);
    }
}

TEST_F(SubsonicClientTest, ThePublishedClientLibraryGetsEveryMethodAnswered) {
    if (!fs::exists(kClient / "node_modules/subsonic-api"))
        GTEST_SKIP() << "the client library is not installed (npm ci in " << kClient << ")";
    const auto music = dir / "music";
    ASSERT_NO_FATAL_FAILURE(scan_library(music));

    // As a client asks by default, and as it posts its parameters in a form when told to.
    for (const char* mode : {"get", "post"}) {
        SCOPED_TRACE(mode);
        check_client_run(mode, music);
    }
}

// A client that knows only the protocol's default form never sends "f": it must get XML
// it can parse, in the protocol's namespace, for every method and every refusal.
TEST_F(SubsonicClientTest, AnXmlOnlyClientReadsEveryMethod) {
    const auto music = dir / "music";
    ASSERT_NO_FATAL_FAILURE(scan_library(music));
    test::ChildProcess python({"python3", (kClient / "xml_client.py").string(), base, "anna", "Sesam oeffne dich!"});
    const auto status = python.wait(60000);
    ASSERT_TRUE(status && *status == 0) << python.err();
    const auto out = parse_strict(python.out());

    EXPECT_EQ(dump(out["ping"]), R"({"type":"text/xml; charset=utf-8","status":"ok","version":"1.16.1"})");
    EXPECT_EQ(dump(out["index"]), R"([["#",[""]],["N",["Nova"]],["T",["The Nova"]]])");
    EXPECT_TRUE(out["artistCover"].get<bool>());
    EXPECT_EQ(dump(out["albums"]), R"([["Blue Moon","2",true]])");
    EXPECT_EQ(dump(out["songs"]), R"(["Erstes Lied","Zweites Lied"])");
    const auto& song = out["song"];
    EXPECT_EQ(song["title"], "Erstes Lied");
    EXPECT_EQ(song["artist"], "Nova");
    EXPECT_EQ(song["artistId"], server::make_subsonic_id("artist", "Nova"));
    EXPECT_EQ(song["suffix"], "flac");
    EXPECT_EQ(song["contentType"], "audio/flac");
    EXPECT_EQ(song["size"], std::to_string(fs::file_size(music / "Blue Moon/01.flac")));
    EXPECT_EQ(song["isDir"], "false");
    for (const char* key : {"duration", "bitRate", "created", "coverArt", "year", "track"})
        EXPECT_TRUE(song.contains(key)) << key;
    EXPECT_EQ(out["cover"]["type"], "image/jpeg");
    EXPECT_EQ(out["cover"]["length"], fs::file_size(music / "Blue Moon/cover.jpg"));
    // What the library lacks is not there at all, and there is no cover id to fail on.
    for (const char* key : {"album", "artist", "artistId", "genre", "track", "year", "discNumber", "coverArt"})
        EXPECT_FALSE(out["untagged"].contains(key)) << key;
    EXPECT_EQ(out["untagged"]["suffix"], "flac");
    EXPECT_EQ(dump(out["missing"]), R"({"status":"failed","code":"70","message":"track not in library"})");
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
    EXPECT_EQ(dump(out["index"]), R"([["#",[""]],["N",["Nova"]],["T",["The Nova"]]])");
    EXPECT_TRUE(out["indexesSame"].get<bool>());
    EXPECT_EQ(dump(out["albums"]), R"([["Blue Moon",2]])");
    EXPECT_EQ(dump(out["albumSongs"]), R"(["Erstes Lied","Zweites Lied"])");
    // Neither a genre nor a disc is tagged, so neither is sent.
    EXPECT_EQ(dump(out["song"]),
              R"({"title":"Erstes Lied","artist":"Nova","album":"Blue Moon","track":1,"year":2021,"members":19})");
    // "Blue Moon" goes out form-encoded as Blue+Moon.
    EXPECT_EQ(dump(out["search3"]), R"(["Erstes Lied","Zweites Lied"])");
    EXPECT_EQ(dump(out["search2"]), R"(["Anderes","Erstes Lied","Zweites Lied"])");
    // Only songs with a picture hand out a cover id; an untagged one sends no nulls.
    EXPECT_EQ(dump(out["covers"]), R"([["Anderes",false],["Erstes Lied",true],["Zweites Lied",true],["untagged",false]])");
    EXPECT_EQ(dump(out["untagged"]), R"(["albumId","bitRate","contentType","created","duration","id","isDir","parent","path","size","suffix","title","type"])");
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
