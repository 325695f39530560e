/*
 * Sends the storage, access and background commands through the test app and checks their desktop
 * answers: a fixed status, null for grants and releases, and an error where a command or its
 * arguments cannot be used.
 */
#include <gtest/gtest.h>

#include "support/test_app.hpp"

using namespace mavelin;

TEST(MobilePlatform, DesktopAnswersAreFixed) {
    test::TestApp app;
    auto status = test::invoke(app, "storage_status");
    ASSERT_TRUE(status.ok);
    EXPECT_EQ(status.text, R"({"audio":true,"allFiles":true,"allFilesDeclared":false,"grants":[]})");

    struct Case {
        const char* name;
        json args;
    };
    // For grant_folder a missing or null path is accepted as well as a real one; release_folder,
    // further down, fails without its path.
    for (const Case& c : {Case{"grant_folder", json{{"path", "/music"}}}, Case{"grant_folder", json::object()},
                          Case{"grant_folder", json{{"path", nullptr}}}, Case{"release_folder", json{{"path", "/x"}}},
                          Case{"request_all_files_access", json::object()},
                          Case{"request_audio_access", json::object()}}) {
        auto r = test::invoke(app, c.name, std::optional<json>(c.args));
        EXPECT_TRUE(r.ok) << c.name << " " << r.text;
        EXPECT_EQ(r.text, "null") << c.name;
    }
    // Granting changes nothing that the status shows.
    EXPECT_EQ(test::invoke(app, "storage_status").text, status.text);

    auto bg = test::invoke(app, "app_move_to_background");
    EXPECT_FALSE(bg.ok);
    EXPECT_EQ(bg.error(), "Nur auf Android verfügbar.");
    auto missing = test::invoke(app, "release_folder", json::object());
    EXPECT_FALSE(missing.ok);
    // Here the path is present but of the wrong type, so the error must name the argument, the
    // command and the value 3.
    auto mistyped = test::invoke(app, "release_folder", json{{"path", 3}});
    EXPECT_FALSE(mistyped.ok);
    EXPECT_EQ(mistyped.error(), "invalid args `path` for command `release_folder`: invalid type: integer `3`, expected a string");
}
