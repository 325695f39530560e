// The analytics commands: exact accepted values checked before the lock, and impressions
// stored all or nothing with one time.
#include <gtest/gtest.h>

#include "stats/stand_in_build.hpp"
#include "stats/stats_fixture.hpp"
#include "support/test_app.hpp"

namespace mavelin::stats {
namespace {

using mavelin::test::invoke;
using namespace mavelin::stats::test;

TEST(AnalyticsEvents, FocusAndDeviceValuesAreExactAndCheckedBeforeTheLock) {
    StoreApp s;
    for (const char* ok : {"focus", "blur", "start", "stop"})
        EXPECT_TRUE(invoke(s.app, "record_app_focus_event", json{{"eventType", ok}}).ok) << ok;
    EXPECT_EQ(text(*s.db, "SELECT at FROM app_focus_events LIMIT 1")->substr(19).ends_with("+00:00"), true);
    ASSERT_TRUE(invoke(s.app, "record_device_output_event", json{{"deviceType", "speaker"}}).ok);
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM device_output_events WHERE device_name IS NULL"), 1);

    poison_lock(*s.db);
    // Refused values never reach the poisoned lock.
    EXPECT_EQ(invoke(s.app, "record_app_focus_event", json{{"eventType", "Focus"}}).error(),
              "invalid event_type: Focus");
    EXPECT_EQ(invoke(s.app, "record_app_focus_event", json{{"eventType", "blur "}}).error(),
              "invalid event_type: blur ");
    EXPECT_EQ(invoke(s.app, "record_device_output_event", json{{"deviceName", "BT"}, {"deviceType", "Bluetooth"}})
                  .error(),
              "invalid device_type: Bluetooth");
    EXPECT_EQ(invoke(s.app, "record_app_focus_event", json{{"eventType", "focus"}}).error(), "lock");
    EXPECT_EQ(invoke(s.app, "record_recommendation_impressions", json{{"impressions", json::array()}}).error(),
              "lock");
}

TEST(AnalyticsEvents, ImpressionsShareOneTimeAndRollBackTogether) {
    StoreApp s;
    EXPECT_EQ(invoke(s.app, "record_recommendation_impressions", json{{"impressions", json::array()}}).text, "0");
    json rows = json::array({json{{"rec_uuid", "u"}, {"track_path", "/a"}, {"source", "for-you"}, {"extra", 1}},
                             json::array({"u", "/a", nullptr, nullptr}),
                             json{{"rec_uuid", "v"}, {"track_path", "/b"}, {"context", "c"}}});
    EXPECT_EQ(invoke(s.app, "record_recommendation_impressions", json{{"impressions", rows}}).text, "3");
    EXPECT_EQ(count(*s.db, "SELECT COUNT(DISTINCT shown_at) FROM recommendation_impressions"), 1);
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM recommendation_impressions WHERE context IS NULL AND source IS NULL"),
              1);

    // A failure in the middle of a batch leaves nothing of it.
    exec(*s.db,
         "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.recommendation_impressions WHEN NEW.track_path = '/bad' "
         "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    json bad = json::array({json{{"rec_uuid", "w"}, {"track_path", "/ok"}}, json{{"rec_uuid", "x"}, {"track_path", "/bad"}}});
    EXPECT_EQ(invoke(s.app, "record_recommendation_impressions", json{{"impressions", bad}}).error(),
              "injected failure");
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM recommendation_impressions"), 3);
    // The connection is usable afterwards: no transaction was left open.
    EXPECT_EQ(invoke(s.app, "record_recommendation_impressions", json{{"impressions", json::array({bad[0]})}}).text,
              "1");
}

// The events come most at start-up, while the background build of the query structures
// holds the file's write lock one step after another, as this stand-in does: each event waits
// for the step under way and is let in before the next one, rather than polling for the lock
// step after step while it holds up the statistics (and is refused at the busy time-out).
TEST(AnalyticsEvents, EventsWrittenBesideTheBackgroundBuildGoBeforeItsNextStep) {
    StoreApp s;
    StandInBuild build(*s.db, s.dir.path());
    auto within_a_few_steps = [&](const char* command, const json& args) {
        build.expect_within_a_few_steps(command, [&] {
            const auto a = invoke(s.app, command, std::optional<json>(args));
            EXPECT_TRUE(a.ok) << command << ": " << a.text;
        });
    };
    within_a_few_steps("record_app_focus_event", json{{"eventType", "focus"}});
    within_a_few_steps("record_device_output_event", json{{"deviceType", "headphones"}});
    within_a_few_steps("record_recommendation_impressions",
                     json{{"impressions", json::array({json{{"rec_uuid", "u"}, {"track_path", "/a"}}})}});
    build.stop();
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM app_focus_events WHERE event_type = 'focus'"), 1);
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM device_output_events"), 1);
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM recommendation_impressions"), 1);
}

}  // namespace
}  // namespace mavelin::stats
