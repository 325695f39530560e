#include "stats/analytics_events.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"

namespace mavelin::stats {

namespace {

constexpr std::array<std::string_view, 4> kFocusEvents{"focus", "blur", "start", "stop"};
constexpr std::array<std::string_view, 4> kDeviceTypes{"headphones", "bluetooth", "speaker", "unknown"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& values, std::string_view v) {
    return std::find(values.begin(), values.end(), v) != values.end();
}

}  // namespace

// Each write is announced (StatsDatabase::write): the background build of the query
// structures holds the file's write lock a step at a time and lets in only the writes that
// wait for it, and these come most at start-up, while it runs (the window's first focus, the
// output device, the first recommendations shown). Unannounced, one would poll for the lock
// while the build goes from step to step and be refused after the busy time-out.
void record_app_focus_event(StatsDatabase& db, const std::string& event_type) {
    if (!among(kFocusEvents, event_type)) throw Error("invalid event_type: " + event_type);
    db.write(
        [&](Connection& c) {
            auto st = c.prepare("INSERT INTO app_focus_events (event_type, at) VALUES (?1, ?2)");
            st.bind(1, event_type).bind(2, now_rfc3339());
            st.run();
        },
        kTagLockPoisoned);
}

void record_device_output_event(StatsDatabase& db, const std::optional<std::string>& device_name,
                                const std::string& device_type) {
    if (!among(kDeviceTypes, device_type)) throw Error("invalid device_type: " + device_type);
    db.write(
        [&](Connection& c) {
            auto st = c.prepare("INSERT INTO device_output_events (device_name, device_type, at) VALUES (?1, ?2, ?3)");
            st.bind(1, device_name).bind(2, device_type).bind(3, now_rfc3339());
            st.run();
        },
        kTagLockPoisoned);
}

std::uint32_t record_recommendation_impressions(StatsDatabase& db, const std::vector<ImpressionRow>& rows) {
    // One transaction, rolled back when a row fails: no row of the call stays.
    return db.write(
        [&](Connection& c) {
            const std::string shown_at = now_rfc3339();
            auto st = c.prepare(
                "INSERT INTO recommendation_impressions (rec_uuid, track_path, context, source, shown_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5)");
            std::uint32_t inserted = 0;
            for (const auto& row : rows) {
                st.reset();
                st.bind(1, row.rec_uuid).bind(2, row.track_path).bind(3, row.context).bind(4, row.source).bind(5, shown_at);
                st.run();
                ++inserted;
            }
            return inserted;
        },
        kTagLockPoisoned);
}

}  // namespace mavelin::stats
