/*
 * Checks clock stamps from their text form up to the rows they decide. The first tests parse,
 * print and order bare stamps, then drive a clock through a wall time held in a local variable.
 * The rest work on a real store, where a refused stamp must leave both its row unwritten and the
 * clock unmoved.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "sync/change_feed.hpp"
#include "sync/feed_store.hpp"
#include "sync/hlc.hpp"
#include "sync_fixture.hpp"

namespace mavelin::sync {
namespace {

// The text is cut at its first two dashes, so "a-b" stays whole, while an empty last part is
// refused. The counter must fit 32 bits: 4294967296 is one too many.
TEST(Hlc, ParsesAndRefuses) {
    struct Case {
        const char* text;
        std::optional<Hlc> want;
    };
    const Case cases[] = {
        {"12-3-a-b", Hlc{12, 3, "a-b"}},
        {"0000000001000-000007-ab12", Hlc{1000, 7, "ab12"}},
        {"+5-+6-n", Hlc{5, 6, "n"}},
        {"12-3-", std::nullopt},
        {"12-3", std::nullopt},
        {"-3-a", std::nullopt},
        {"99999999999999999999-0-a", std::nullopt},  // overflow
        {"1-4294967296-a", std::nullopt},
        {"1-x-a", std::nullopt},
        {"253402300799999-0-a", Hlc{253402300799999ULL, 0, "a"}},  // 9999-12-31T23:59:59.999
        {"253402300800000-0-a", std::nullopt},                     // beyond the date range
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hlc(c.text), c.want) << c.text;
    // The widths are minimums: 1000 is padded to 13 digits and 7 to six, while longer numbers are
    // written in full.
    EXPECT_EQ(hlc_text(Hlc{1000, 7, "ab12"}), "0000000001000-000007-ab12");
    EXPECT_EQ(hlc_text(Hlc{12345678901234ULL, 1234567, "n"}), "12345678901234-1234567-n");
}

TEST(Hlc, Orders) {
    // With both numbers equal the last part decides, and a prefix sorts before the longer text.
    // Milliseconds outrank the rest: 6 with counter 0 beats 5 with 9.
    EXPECT_GT((Hlc{5, 0, "b"}), (Hlc{5, 0, "a"}));
    EXPECT_GT((Hlc{5, 0, "ab"}), (Hlc{5, 0, "a"}));
    EXPECT_GT((Hlc{6, 0, "a"}), (Hlc{5, 9, "z"}));
    EXPECT_EQ((Hlc{5, 1, "a"} <=> Hlc{5, 1, "a"}), std::strong_ordering::equal);
}

TEST(HlcClock, TicksObservesAndCarries) {
    std::uint64_t wall = 1000;
    HlcClock clock("me", [&] { return wall; });
    EXPECT_EQ(clock.now(), (Hlc{1000, 0, "me"}));
    EXPECT_EQ(clock.now(), (Hlc{1000, 1, "me"}));
    wall = 400;  // set back: the milliseconds stand still
    EXPECT_EQ(clock.now(), (Hlc{1000, 2, "me"}));
    // A stamp ahead of the clock is taken over; the next tick continues its counter, 3 to 4, as
    // the wall is still at 400.
    clock.observe(5000, 3);
    EXPECT_EQ(clock.now(), (Hlc{5000, 4, "me"}));
    clock.observe(5000, 2);  // smaller: nothing
    EXPECT_EQ(clock.current(), (Hlc{5000, 4, "me"}));
    clock.observe(5000, 4294967295u);
    // A counter at its limit carries into the milliseconds instead of wrapping below.
    const auto next = clock.now();
    EXPECT_EQ(next, (Hlc{5001, 0, "me"}));
    wall = 9000;
    EXPECT_EQ(clock.now(), (Hlc{9000, 0, "me"}));
}

TEST(HlcClock, RefusesStampsMoreThanADayAhead) {
    std::uint64_t wall = 1'700'000'000'000ULL;
    HlcClock clock("me", [&] { return wall; });
    EXPECT_TRUE(clock.observe(wall + kHlcMaxAheadMs, 0));  // a day of drift is taken
    // The bound counts from the wall, not from the stamp just taken; otherwise accepted stamps
    // could push the clock on a day at a time.
    EXPECT_FALSE(clock.observe(wall + kHlcMaxAheadMs + 1, 0));
    EXPECT_FALSE(clock.observe(kHlcMaxMs, 9));
    EXPECT_EQ(clock.current(), (Hlc{wall + kHlcMaxAheadMs, 0, "me"}));
}

TEST(SyncContext, FarFutureRowsAreSkippedAndTheClockStays) {
    test::Store s("dev-a");
    s.add_track("/x.mp3", "h");
    ChangeSet cs;
    // Both rows rate the same key and the refused one has the later stamp, so it would win if it
    // were let in.
    cs.ratings = {RatingRow{"h", 4, "9999999999999-000000-evil"}, RatingRow{"h", 2, "1700000000500-000000-b"}};
    cs.tags = {TagRow{"h", "far", false, "253402300799999-000000-evil"}};
    cs.playlists = {PlaylistRow{"Far", "{}", std::nullopt, "random", false, "253402300799999-000000-evil"}};
    s.with([&](sqlite::Connection& c) { apply_change_set(c, *s.ctx, cs); });
    EXPECT_EQ(s.count("SELECT rating FROM track_stats"), 2);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM track_tags"), 0);
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM smart_playlists"), 0);
    EXPECT_LT(s.ctx->clock.current().ms, *s.wall + kHlcMaxAheadMs);
    EXPECT_EQ(s.text("SELECT rating_updated_at FROM track_stats"), "2023-11-14T22:13:20.500Z");
}

// A device whose clock ran into a far year stamps every row so: a page of them writes a few
// lines and a count, not a line per row.
TEST(SyncContext, FarFutureRowsOfAPageLogOnlyTheFirstFew) {
    test::Store s("dev-a");
    ChangeSet cs;
    for (int i = 0; i < 200; ++i)
        cs.ratings.push_back(RatingRow{"k" + std::to_string(i), 3, "253402300799999-000000-evil"});
    testing::internal::CaptureStderr();
    const auto report = s.with([&](sqlite::Connection& c) { return apply_change_set(c, *s.ctx, cs); });
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.ratings, 0u);
    // The first 20 rows get a line each, and one more line counts the other 200 - 20 = 180.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 21) << err;
    EXPECT_NE(err.find("180 more rows of the page refused"), std::string::npos) << err;
}

// The wall clock set back days behind the clock's last stamp: what paired devices stamped
// before that stamp moves nothing and is taken; only what lies beyond it and a day past the
// wall is refused.
TEST(SyncContext, RowsBehindTheClockAreTakenWhileTheWallClockLags) {
    test::Store s("dev-a");
    s.add_track("/x.mp3", "h");
    s.add_track("/y.mp3", "g");
    const auto real = *s.wall;
    s.with([&](sqlite::Connection& c) { hlc_tick(*s.ctx, c); });
    *s.wall = real - 3ULL * 24 * 60 * 60 * 1000;
    ChangeSet cs;
    // A minute before the clock's stamp is still almost three days past the lagging wall, yet the
    // row is taken; a minute after it is refused.
    cs.ratings = {RatingRow{"h", 4, hlc_text(Hlc{real - 60'000, 0, "dev-b"})},
                  RatingRow{"g", 2, hlc_text(Hlc{real + 60'000, 0, "dev-b"})}};
    const auto report = s.with([&](sqlite::Connection& c) { return apply_change_set(c, *s.ctx, cs); });
    EXPECT_EQ(report.ratings, 1u);
    EXPECT_EQ(s.count("SELECT rating FROM track_stats WHERE path = '/x.mp3'"), 4);
    EXPECT_EQ(s.count("SELECT rating FROM track_stats WHERE path = '/y.mp3'"), 0);
    EXPECT_EQ(s.ctx->clock.current(), (Hlc{real, 0, "dev-a"}));
}

TEST(SyncContext, RestoresAndStoresTheClock) {
    test::Store s("dev-a");
    *s.wall = 100;
    s.with([&](sqlite::Connection& c) {
        // The saved time and counter are restored, but new stamps bear dev-a. With the wall at
        // only 100, the tick goes from counter 5 to 6.
        meta_set(c, "hlc", "0000000050000-000005-other");
        auto ctx = sync_context_new(c, "dev-a", [&] { return *s.wall; });
        EXPECT_EQ(hlc_tick(*ctx, c), (Hlc{50000, 6, "dev-a"}));
        EXPECT_EQ(meta_get(c, "hlc"), "0000000050000-000006-dev-a");
        hlc_observe(*ctx, c, 60000, 1);
        EXPECT_EQ(meta_get(c, "hlc"), "0000000060000-000001-dev-a");
        // Saved text that does not parse is passed over, and the clock starts from the wall, here
        // 100 with counter 0.
        meta_set(c, "hlc", "12-x");
        auto fresh = sync_context_new(c, "dev-a", [&] { return *s.wall; });
        EXPECT_EQ(hlc_tick(*fresh, c), (Hlc{100, 0, "dev-a"}));
    });
}

}  // namespace
}  // namespace mavelin::sync
