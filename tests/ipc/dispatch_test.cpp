#include <gtest/gtest.h>

#include "ipc/command_registry.hpp"
#include "ipc/command_vocabulary.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
using mavelin::test::invoke;

TEST(Vocabulary, LengthsAndExactMatch) {
    EXPECT_GE(ipc::find_command("seek"), 0);
    EXPECT_GE(ipc::find_command("stop"), 0);
    EXPECT_GE(ipc::find_command("record_recommendation_impressions"), 0);
    for (const char* miss : {"Seek", "seek ", "sonos_sto", "see", "record_recommendation_impressionsX", ""})
        EXPECT_LT(ipc::find_command(miss), 0) << miss;
    EXPECT_NE(ipc::find_command("stop"), ipc::find_command("sonos_stop"));
    for (const auto& e : ipc::kVocabulary) EXPECT_EQ(ipc::find_command(e.name), &e - ipc::kVocabulary.data());
}

TEST(Dispatch, UnknownAndUnbuiltNamesAreNotFound) {
    test::TestApp app;
    auto a = invoke(app, "no_such_command");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error(), "Command no_such_command not found");
    EXPECT_EQ(invoke(app, "abc").error(), "Command abc not found");
}

TEST(Dispatch, RegistrationRefusesNamesOutsideTheVocabulary) {
    EXPECT_THROW(ipc::register_handler("not_a_command_name", [](ipc::Call&) {}), std::logic_error);
}
