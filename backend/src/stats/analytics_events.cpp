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

void record_app_focus_event(StatsDatabase& db, const std::string& event_type) {
    if (!among(kFocusEvents, event_type)) throw Error("invalid event_type: " + event_type);
    db.locked(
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
    db.locked(
        [&](Connection& c) {
            auto st = c.prepare("INSERT INTO device_output_events (device_name, device_type, at) VALUES (?1, ?2, ?3)");
            st.bind(1, device_name).bind(2, device_type).bind(3, now_rfc3339());
            st.run();
        },
        kTagLockPoisoned);
}

std::uint32_t record_recommendation_impressions(StatsDatabase& db, const std::vector<ImpressionRow>& rows) {
    return db.locked(
        [&](Connection& c) {
            // Rolled back when left without the commit.
            sqlite::Transaction tx(c);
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
            tx.commit();
            return inserted;
        },
        kTagLockPoisoned);
}

}  // namespace mavelin::stats
