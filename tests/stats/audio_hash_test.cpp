// The audio hash block boundaries and the file-name patterns.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "stats/audio_hash.hpp"
#include "stats/maintenance.hpp"
#include "stats/stats_fixture.hpp"
#include "stats/sync_recorder.hpp"
#include "support/failing_reads.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::TempDir;

std::string fnv(const std::string& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return fmt::format("{:016x}", h);
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7919u) >> 3);
    return s;
}

TEST(AudioHash, BlockBoundaries) {
    TempDir dir;
    struct Case {
        std::size_t size;
        std::size_t offset, length;  // length 0: no hash
    } cases[] = {{4095, 0, 0}, {4096, 4096 - 1280, 1280}, {65792, 65792 - 1280, 1280}, {65793, 1, 65536}};
    for (const auto& c : cases) {
        auto p = dir / ("f" + std::to_string(c.size));
        auto bytes = pattern(c.size);
        mavelin::test::write_file(p, bytes);
        auto h = compute_audio_hash(p.string());
        if (c.length == 0) {
            EXPECT_FALSE(h) << c.size;
            continue;
        }
        ASSERT_TRUE(h) << c.size;
        EXPECT_EQ(*h, fnv(bytes.substr(c.offset, c.length)) + "_" + std::to_string(c.size)) << c.size;
    }
    // A changed start keeps the hash; another size changes it.
    auto a = pattern(100000), b = a;
    b[0] ^= 0x55;
    mavelin::test::write_file(dir / "a", a);
    mavelin::test::write_file(dir / "b", b);
    mavelin::test::write_file(dir / "c", a + "x");
    EXPECT_EQ(compute_audio_hash((dir / "a").string()), compute_audio_hash((dir / "b").string()));
    EXPECT_NE(compute_audio_hash((dir / "a").string()), compute_audio_hash((dir / "c").string()));
    EXPECT_FALSE(compute_audio_hash((dir / "missing").string()));
    EXPECT_FALSE(compute_audio_hash(dir.str()));  // a folder cannot be read
}

// A disk that stops answering while the block is read, its file still listed: the part read
// before the failure is no hash of the file (a sync key no other device shares, a copy never
// found again), so there is none, and once the disk reads again the file has its whole hash.
TEST(AudioHash, ABlockWhoseReadingFailsPartWayGivesNoHash) {
    TempDir dir;
    struct Case {
        std::size_t size, readable;
    } cases[] = {{100000, 4096}, {10000, 600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto p = dir / ("f" + std::to_string(c.size));
        mavelin::test::write_file(p, pattern(c.size));
        const auto whole = compute_audio_hash(p.string());
        ASSERT_TRUE(whole);
        {
            mavelin::test::FailingReads pulled(p, c.readable);
            EXPECT_EQ(compute_audio_hash(p.string()), std::nullopt);
        }
        EXPECT_EQ(compute_audio_hash(p.string()), whole);
    }
}

TEST(AudioHash, PathFileName) {
    EXPECT_EQ(path_file_name("/a/b/"), "b");
    EXPECT_EQ(path_file_name("C:\\m\\x.mp3"), "x.mp3");
    EXPECT_EQ(path_file_name("/a/.."), std::nullopt);
    EXPECT_EQ(path_file_name("/a/\xff.mp3"), std::nullopt);
}

TEST(Backfill, HashesInChunksAndSkipsMissingFiles) {
    TempDir dir;
    auto db = test::open_store(dir);
    for (int i = 0; i < 45; ++i) {
        auto p = dir / ("t" + std::to_string(i));
        if (i != 7) mavelin::test::write_file(p, pattern(5000 + i));
        test::exec(*db, "INSERT INTO track_stats (path) VALUES (" + sqlite::quote_literal(p.string()) + ")");
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(backfill_audio_hashes(*db), 44u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Mavelin] Backfilling audio hashes for 45 tracks...\n[Mavelin] Backfilled 44 audio hashes.\n");
    testing::internal::CaptureStdout();
    backfill_audio_hashes(*db);  // only the missing file is left, and it stays without hash
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[Mavelin] Backfilling audio hashes for 1 tracks...\n[Mavelin] Backfilled 0 audio hashes.\n");
}

// The back-fill reads the rows without a hash once and hashes their files for minutes on a
// large collection. A row that received its hash meanwhile (a merge named its recording, a
// play hashed it) keeps it, and a row purged meanwhile is not announced: paired devices
// would otherwise hear of the track again under another key, or of one that is gone.
TEST(Backfill, LeavesRowsChangedMeanwhileAlone) {
    TempDir dir;
    auto db = test::open_store(dir);
    auto& rec = test::SyncRecorder::instance();
    std::vector<std::string> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back((dir / ("t" + std::to_string(i))).string());
        mavelin::test::write_file(files.back(), pattern(5000 + i));
        test::exec(*db, "INSERT INTO track_stats (path) VALUES (" + sqlite::quote_literal(files.back()) + ")");
    }
    rec.take();
    rec.meanwhile = [&](sqlite::Connection& conn) {
        conn.exec("UPDATE track_stats SET audio_hash = 'recording_9' WHERE path = " + sqlite::quote_literal(files[1]));
        conn.exec("DELETE FROM track_stats WHERE path = " + sqlite::quote_literal(files[2]));
    };
    testing::internal::CaptureStdout();
    const auto written = backfill_audio_hashes(*db);
    testing::internal::GetCapturedStdout();
    rec.meanwhile = nullptr;
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(rec.take(), std::vector<std::string>{"hash:" + *compute_audio_hash(files[0]) + "@" + files[0]});
    EXPECT_EQ(test::text(*db, "SELECT group_concat(COALESCE(audio_hash, '-'), ' ') FROM (SELECT audio_hash FROM "
                              "track_stats ORDER BY path)"),
              *compute_audio_hash(files[0]) + " recording_9");
}

}  // namespace
}  // namespace mavelin::stats
