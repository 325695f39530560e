/*
 * Drives the failed-login limiter with a hand-moved clock, so waits of minutes are checked without
 * sleeping. The limiter reads the time through a lambda that captures `now` by reference, and each
 * step of `now` is therefore seen by the next `wait_left` or `failed`. The last test covers the
 * step before counting, where a peer address becomes the text it is counted under.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "server/failed_logins.hpp"

using namespace mavelin;
using server::FailedLogins;
using namespace std::chrono_literals;

namespace {

TEST(FailedLogins, WaitsGrowFromTheFourthFailureToABanAndLeaveOtherAddressesAlone) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    FailedLogins logins([&] { return now; });
    const std::string guesser = "10.79.0.10", owner = "10.79.0.2";
    // The wait each failure in a row leaves, taken at once when it is over.
    const std::chrono::milliseconds expected[] = {0ms, 0ms, 0ms, 1s, 2s, 4s, 8s, 16s, 32s, 2min, 2min};
    // Each round moves the clock by exactly the wait just given, so the check at the top of the
    // next round also proves that a wait ends on its last tick.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        ASSERT_EQ(logins.wait_left(guesser), 0ms) << "failure " << i;
        logins.failed(guesser);
        EXPECT_EQ(logins.wait_left(guesser), expected[i]) << "failure " << i + 1;
        EXPECT_EQ(logins.wait_left(owner), 0ms);
        now += expected[i];
    }
    // Part-way through a wait, what is left, rounded up.
    logins.failed(guesser);
    // 120 s less 90.0003 s leaves 29.9997 s, reported as 30 s.
    now += 90s + 300us;
    EXPECT_EQ(logins.wait_left(guesser), 30s);

    // A success forgets the address; so does a long quiet spell before the next failure.
    logins.succeeded(guesser);
    EXPECT_EQ(logins.wait_left(guesser), 0ms);
    for (int i = 0; i < 4; ++i) logins.failed(owner);
    EXPECT_EQ(logins.wait_left(owner), 1s);
    // The fifth failure in a row would cost 2 s; after this gap it counts as a first one and costs
    // nothing.
    now += FailedLogins::kForgetAfter;
    logins.failed(owner);
    EXPECT_EQ(logins.wait_left(owner), 0ms);
}

TEST(FailedLogins, ATableFullOfAddressesDropsTheShortestWaitNotABan) {
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    FailedLogins logins([&] { return now; });
    for (std::uint32_t i = 0; i < FailedLogins::kBanAfter; ++i) logins.failed("banned");
    // Starts at 1 because "banned" already takes one place, so the table is exactly full before
    // the newcomers arrive.
    for (std::size_t i = 1; i < FailedLogins::kMostSources; ++i) logins.failed("a" + std::to_string(i));
    for (int round = 0; round < 50; ++round) logins.failed("new" + std::to_string(round));
    EXPECT_EQ(logins.wait_left("banned"), std::chrono::milliseconds(FailedLogins::kBan));
}

TEST(FailedLogins, AnIpv6HostIsCountedByItsPrefix) {
    using boost::asio::ip::make_address;
    struct Case {
        const char* peer;
        const char* source;
    } cases[] = {
        {"10.79.0.10", "10.79.0.10"},
        {"::ffff:10.79.0.10", "10.79.0.10"},
        {"fd00:1:2:3:4:5:6:7", "fd00:1:2:3::/64"},
        {"fd00:1:2:3:ffff::1", "fd00:1:2:3::/64"},
        {"fe80::1", "fe80::/64"},
    };
    for (const auto& c : cases) EXPECT_EQ(server::attempt_source(make_address(c.peer)), c.source) << c.peer;
}

}  // namespace
