#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/number_format.hpp"
#include "support/user_locale.hpp"

using namespace mavelin;

// The toolkit takes the user's locale for the whole process; under a German one the number
// conversions that files and peers rely on must still write and read a point.
TEST(NumberFormat, AGermanLocaleKeepsItsTextsButNotItsNumbers) {
    test::UserLocale german("de_DE");
    ASSERT_TRUE(german.available());
    ASSERT_EQ(std::strtod("0,5", nullptr), 0.5) << "the German number format is in force";

    platform::keep_c_number_format();
    char* end = nullptr;
    const char* text = "12.5";
    EXPECT_EQ(std::strtod(text, &end), 12.5);
    EXPECT_EQ(end, text + 4);
    EXPECT_EQ(std::stod("215.25"), 215.25);
    EXPECT_EQ(std::to_string(0.5), "0.500000");
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 2.5);
    EXPECT_STREQ(printed, "2.5");
    EXPECT_STREQ(std::setlocale(LC_MESSAGES, nullptr), "de_DE.UTF-8");
}
