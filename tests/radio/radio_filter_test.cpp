/*
 * Pins the length and order of the genre and country lists the app's commands return, so adding or
 * dropping an entry means updating the counts here.
 */
#include <gtest/gtest.h>

#include "support/test_app.hpp"

using namespace mavelin;

TEST(RadioFilters, FixedListsInOrder) {
    test::TestApp app;
    auto genres = test::invoke(app, "get_radio_genres").value();
    // Stops the test on a wrong size, before front() and back() could touch an empty array.
    ASSERT_EQ(genres.size(), 21u);
    EXPECT_EQ(genres.front(), json({"all", "Alle Genres"}));
    EXPECT_EQ(genres.back(), json({"talk", "Talk/Podcast"}));
    auto countries = test::invoke(app, "get_radio_countries").value();
    ASSERT_EQ(countries.size(), 20u);
    EXPECT_EQ(countries[0][0], "");
    EXPECT_EQ(countries[3], json({"GB", "\xF0\x9F\x87\xAC\xF0\x9F\x87\xA7 UK"}));
    EXPECT_EQ(countries[18][1], "\xF0\x9F\x87\xA6\xF0\x9F\x87\xB9 \xC3\x96sterreich");
    // Asking again must give an equal list.
    EXPECT_EQ(test::invoke(app, "get_radio_countries").value(), countries);
}
