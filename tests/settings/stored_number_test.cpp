// Numbers as hand edits and older versions leave them in the settings store. The page's
// typed settings (frontend settingsStore.test.ts) read the same table to the same values.
#include <cmath>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "settings/stored_number.hpp"

namespace mavelin::settings {
namespace {

TEST(StoredNumber, ReadsTheTextByOneRuleAndHoldsItToTheRange) {
    struct Case {
        const char* text;
        std::optional<double> want;  // read as a crossfade length, 0..12
    };
    const Case cases[] = {
        {"4.5", 4.5},     {" 4.5 ", 4.5},  {"+4", 4.0},       {"1e3", 12.0},    {"-2", 0.0},
        {"12", 12.0},     {".5", 0.5},     {"5.", 5.0},       {"2E0", 2.0},     {"1e400", 12.0},
        {"-1e400", 0.0},  {"1e-400", 0.0}, {"0.000e500", 0.0}, {"inf", std::nullopt},
        {"Infinity", std::nullopt}, {"NaN", std::nullopt},    {"nan", std::nullopt},
        {"0x10", std::nullopt},     {"4s", std::nullopt},     {"", std::nullopt},
        {"  ", std::nullopt},       {"+", std::nullopt},      {"+-4", std::nullopt},
        {"1e", std::nullopt},       {".", std::nullopt},      {"4 5", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(stored_number(c.text, 0.0, 12.0), c.want) << '"' << c.text << '"';
}

TEST(StoredNumber, AHugeValueTakesTheEndItLeansTowards) {
    // A preamp's range, below and above nothing: "-1e400" is its floor, not 0.
    EXPECT_EQ(stored_number("1e400", -12.0, 12.0), 12.0);
    EXPECT_EQ(stored_number("-1e400", -12.0, 12.0), -12.0);
    EXPECT_EQ(stored_number("-1e-400", -12.0, 12.0), 0.0);
    // Many digits with a negative exponent still overflow; many zeros after the point underflow.
    EXPECT_EQ(stored_number(std::string(400, '9') + "e-5", -12.0, 12.0), 12.0);
    EXPECT_EQ(stored_number("0." + std::string(400, '0') + "1", -12.0, 12.0), 0.0);
    EXPECT_EQ(stored_number("-3.5", -12.0, 12.0), -3.5);
}

}  // namespace
}  // namespace mavelin::settings
