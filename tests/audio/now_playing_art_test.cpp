#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/cover_art.hpp"
#include "core/base64.hpp"
#include "audio/now_playing_art.hpp"
#include "audio/peer_tracks.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::audio;
using mavelin::test::TempDir;
namespace fs = std::filesystem;

namespace {

// An MP3 whose ID3 tag holds `png` as its front cover.
fs::path track_with_png(const TempDir& dir, const std::string& name, fs::path* png_out = nullptr) {
    const auto png = dir / (name + ".png");
    const auto track = dir / (name + ".mp3");
    EXPECT_TRUE(mavelin::test::write_mp3_with_cover(track, png));
    if (png_out) *png_out = png;
    return track;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

}  // namespace

TEST(NowPlayingArt, EmbeddedPngBecomesTheOnlyCoverFile) {
    TempDir dir;
    fs::path png;
    const auto track = track_with_png(dir, "song", &png);
    const auto root = dir / "cache";
    fs::create_directories(root / "now-playing");
    mavelin::test::write_file(root / "now-playing" / "cover-0000000000000000.jpg", "older cover");
    mavelin::test::write_file(root / "now-playing" / "cover-1.png.tmp-99", "half-written");

    auto file = cache_now_playing_art(root, track.string());
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, root / "now-playing" / now_playing_cover_name(track.string(), true));
    EXPECT_EQ(file->extension(), ".png");
    EXPECT_EQ(mavelin::test::read_file(*file), mavelin::test::read_file(png)) << "the picture's bytes, unchanged";
    EXPECT_EQ(names_in(root / "now-playing"), std::vector<std::string>{file->filename().string()});

    // The same track again: the file is found and neither rewritten nor cleaned around.
    const auto written = fs::last_write_time(*file);
    fs::last_write_time(*file, written - std::chrono::hours(1));
    mavelin::test::write_file(root / "now-playing" / "other.jpg", "stays");
    auto again = cache_now_playing_art(root, track.string());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *file);
    EXPECT_EQ(fs::last_write_time(*file), written - std::chrono::hours(1)) << "not rewritten";
    EXPECT_TRUE(fs::exists(root / "now-playing" / "other.jpg"));

    // A file under the track's name that is not its picture (cut short, or another picture
    // of the same length) is no cover of it: it is written anew.
    for (const std::string& damaged : {std::string("cut"), std::string(mavelin::test::read_file(png).size(), 'x')}) {
        mavelin::test::write_file(*file, damaged);
        auto repaired = cache_now_playing_art(root, track.string());
        ASSERT_TRUE(repaired);
        EXPECT_EQ(mavelin::test::read_file(*repaired), mavelin::test::read_file(png)) << damaged.size() << " bytes";
    }
}

// Two copies of the program side by side (each on its own database folder) share the cache
// folder: the cover one of them shows stays while the other moves on to another track, and
// goes once no copy shows it any more.
TEST(NowPlayingArt, TheCoverAnotherCopyShowsOutlivesThisCopysNextTrack) {
    TempDir dir;
    const auto root = dir / "cache";
    const auto first = track_with_png(dir, "first");
    const auto second = track_with_png(dir, "second");
    const auto third = track_with_png(dir, "third");
    auto shown = cache_now_playing_art(root, first.string());
    ASSERT_TRUE(shown);
    // The other copy shows the same picture: it holds the file as this process does.
    const int other = ::open(shown->c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_SH | LOCK_NB), 0);
    auto next = cache_now_playing_art(root, second.string());
    ASSERT_TRUE(next);
    EXPECT_TRUE(fs::exists(*shown)) << "the picture the other copy shows was taken away";
    EXPECT_EQ(mavelin::test::read_file(*shown), mavelin::test::read_file(dir / "first.png"));
    // The other copy moved on: the next clean-up takes the first and this copy's own.
    ::close(other);
    auto last = cache_now_playing_art(root, third.string());
    ASSERT_TRUE(last);
    EXPECT_EQ(names_in(root / "now-playing"), std::vector<std::string>{last->filename().string()});
}

TEST(NowPlayingArt, FolderJpegAndNoCover) {
    TempDir dir;
    const auto root = dir / "cache";
    fs::create_directories(dir / "album");
    const auto with_folder_cover = dir / "album" / "t.wav";
    mavelin::test::write_wav(with_folder_cover, {.seconds = 0.2});
    mavelin::test::write_file(dir / "album" / "cover.jpg", "jpeg bytes");

    auto file = cache_now_playing_art(root, with_folder_cover.string());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->extension(), ".jpg");
    EXPECT_EQ(mavelin::test::read_file(*file), "jpeg bytes");

    // The cover changed while the track stays the current one: the overlay gets the new one.
    mavelin::test::write_file(dir / "album" / "cover.jpg", "new jpeg");
    auto changed = cache_now_playing_art(root, with_folder_cover.string());
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, *file);
    EXPECT_EQ(mavelin::test::read_file(*changed), "new jpeg");

    // No cover at all: nothing written, the earlier file stays.
    const auto bare = dir / "bare.wav";
    mavelin::test::write_wav(bare, {.seconds = 0.2});
    EXPECT_FALSE(cache_now_playing_art(root, bare.string()));
    EXPECT_FALSE(cache_now_playing_art(root, (dir / "missing.mp3").string()));
    EXPECT_TRUE(fs::exists(*file));
}

TEST(NowPlayingArt, NamesAndUrls) {
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(now_playing_cover_name("", false), "cover-cbf29ce484222325.jpg");
    EXPECT_EQ(now_playing_cover_name("a", true), "cover-af63dc4c8601ec8c.png");
    // The hash covers the text as passed: two spellings of one file, two names.
    EXPECT_NE(now_playing_cover_name("/m/a.mp3", true), now_playing_cover_name("/m//a.mp3", true));

    const std::vector<std::pair<std::string, std::string>> urls = {
        {"/home/u/.cache/now-playing/cover-00112233aabbccdd.jpg",
         "file:///home/u/.cache/now-playing/cover-00112233aabbccdd.jpg"},
        {"/data/A B/x#1%.png", "file:///data/A%20B/x%231%25.png"},
        {"/m\xc3\xbcsik/c.png", "file:///m%C3%BCsik/c.png"},
    };
    for (const auto& [path, url] : urls) EXPECT_EQ(file_url(path), url) << path;
}

TEST(NowPlayingArt, Base64Decoding) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::string()},
        {"YQ==", std::string("a")},
        {"YWI=", std::string("ab")},
        {"YWJj", std::string("abc")},
        {"/+8A", std::string("\xff\xef\x00", 3)},
        {"YQ=", std::nullopt},     // length
        {"Y===", std::nullopt},    // three pad characters
        {"YQ==YWJj", std::nullopt},  // padding inside
        {"YW-j", std::nullopt},    // URL-safe alphabet
        {"YW j", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(base64_decode(text), want) << text;
    const std::string bytes = "\x00\x01\x02 any bytes \xfe\xff";
    const auto encoded = base64_encode({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    EXPECT_EQ(base64_decode(encoded), bytes);
}

TEST(NowPlayingArt, OnlyTheNewestCallReachesTheOverlay) {
    TempDir dir;
    const auto a = track_with_png(dir, "a");
    const auto b = track_with_png(dir, "b");
    const auto root = dir / "cache";

    std::promise<NowPlayingCover> b_ready;
    std::atomic<int> a_calls{0};
    const auto ga = next_now_playing_generation();
    const auto gb = next_now_playing_generation();
    EXPECT_EQ(gb, ga + 1);
    post_now_playing_art(a.string(), ga, [&](const NowPlayingCover&) { ++a_calls; }, root);
    post_now_playing_art(b.string(), gb, [&](const NowPlayingCover& c) { b_ready.set_value(c); }, root);

    auto fut = b_ready.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto cover = fut.get();
    const auto b_file = root / "now-playing" / now_playing_cover_name(b.string(), true);
    EXPECT_EQ(cover.cover_path, b_file.string());
    EXPECT_EQ(cover.cover_url, file_url(b_file));
    // A's worker, outdated by B's call, leaves the folder to B.
    EXPECT_EQ(a_calls.load(), 0);
    EXPECT_EQ(names_in(root / "now-playing"), std::vector<std::string>{b_file.filename().string()});
}

// A paired device that went away holds its track's cover search until the client's
// time-out; the track played next gets its cover at once all the same, and a search that
// ends after a newer call has come in leaves the folder to that call.
TEST(NowPlayingArt, AHangingCoverSearchDoesNotHoldUpTheNextTrack) {
    struct Client final : PeerTrackClient {
        std::shared_future<void> release;
        std::promise<void> asked;
        Result<std::unique_ptr<PeerTrackStream>> open_track(std::string_view) override { return fail("not here"); }
        TrackMetadata track_metadata(std::string_view path) override { return peer_placeholder_metadata(path); }
        Result<std::optional<AlbumArt>> fetch_cover(std::string_view) override {
            asked.set_value();
            release.wait();
            // No picture to write: the late worker ends before it reaches the folder.
            return std::optional<AlbumArt>(AlbumArt{"not base64!", "image/png"});
        }
    };
    struct Installed {
        explicit Installed(std::shared_ptr<PeerTrackClient> c) { set_peer_track_client(std::move(c)); }
        ~Installed() { set_peer_track_client(nullptr); }
    };
    TempDir dir;
    const auto b = track_with_png(dir, "b");
    const auto c = track_with_png(dir, "c");
    const auto root = dir / "cache";
    std::promise<void> release;
    auto client = std::make_shared<Client>();
    client->release = release.get_future().share();
    auto asked = client->asked.get_future();
    Installed installed(client);

    const auto ga = next_now_playing_generation();
    post_now_playing_art("peer://gone/a.mp3", ga, [](const NowPlayingCover&) {}, root);
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::promise<NowPlayingCover> b_ready;
    const auto gb = next_now_playing_generation();
    post_now_playing_art(b.string(), gb, [&](const NowPlayingCover& cover) { b_ready.set_value(cover); }, root);
    auto fut = b_ready.get_future();
    // The bound only turns a hang into a failure; B's cover is ready long before.
    const bool b_first = fut.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(b_first);
    const auto b_file = root / "now-playing" / now_playing_cover_name(b.string(), true);
    EXPECT_EQ(fut.get().cover_path, b_file.string());

    // An outdated call that finds its cover only now writes nothing and deletes nothing.
    EXPECT_FALSE(cache_now_playing_art(root, c.string(), ga));
    EXPECT_EQ(names_in(root / "now-playing"), std::vector<std::string>{b_file.filename().string()});
    EXPECT_TRUE(cache_now_playing_art(root, c.string(), gb));
}
