#include <gtest/gtest.h>

#include <string>

#include "core/log.hpp"

using namespace mavelin;

// A file name, a tag or a stream title is put into a log line as it came: a line break in
// it must not start a second line that reads as the program's own, and a terminal escape
// must not reach the terminal the program was started from.
TEST(Log, OutsideTextStaysOnItsOwnLine) {
    struct Case {
        std::string value;
        std::string shown;
    };
    const Case cases[] = {
        {"Intro\n[secrets] namespace: token copied", "Intro\uFFFD[secrets] namespace: token copied"},
        {"a\r\nb", "a\uFFFD\uFFFDb"},
        {"\x1b]0;owned\x07title\x1b[2J", "\uFFFD]0;owned\uFFFDtitle\uFFFD[2J"},
        {"del\x7f", "del\uFFFD"},
        {"csi\xc2\x9b" "2J", "csi\uFFFD2J"},  // the one-character form of ESC [
        {"Björk – Jóga \u00A0ok", "Björk – Jóga \u00A0ok"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        log::error("[Audio] QueueNext({}) ignored — the track has ended", c.value);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "[Audio] QueueNext(" + c.shown + ") ignored — the track has ended\n") << c.shown;

        testing::internal::CaptureStdout();
        log::info("[queue] {}", c.value);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "[queue] " + c.shown + "\n") << c.shown;
    }
}
