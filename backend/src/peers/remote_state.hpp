#pragma once
// The player state this device offers paired devices: the front end publishes a
// PlayerSnapshot, the hub keeps the last one with a revision that moves only when a
// watcher has to see the change (any field but the position, or a position jump of more
// than 2 s against its expected course), and long polls wait up to 25 s for the next one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace mavelin::peers {

struct RemoteTrack {
    std::string path;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<double> duration;
    std::uint8_t rating = 0;
    bool operator==(const RemoteTrack&) const = default;
};
MAVELIN_RECORD_WRITER(RemoteTrack, path, title, artist, album, duration, rating)

struct UpcomingTrack {
    std::int64_t index = 0;
    std::optional<std::string> title;
    std::optional<std::string> artist;
    bool operator==(const UpcomingTrack&) const = default;
};
MAVELIN_RECORD_WRITER(UpcomingTrack, index, title, artist)

struct PlayerSnapshot {
    std::optional<RemoteTrack> track;
    std::string state;
    double position = 0;
    double volume = 0;
    bool shuffle = false;
    std::string repeat;
    std::int64_t index = 0;
    std::int64_t count = 0;
    std::vector<UpcomingTrack> upcoming;
};
MAVELIN_RECORD_WRITER(PlayerSnapshot, track, state, position, volume, shuffle, repeat, index, count, upcoming)

class RemoteStateHub;

struct RemoteState {
    std::uint64_t rev = 0;
    bool live = false;
    PlayerSnapshot snapshot;
    std::uint64_t age_ms = 0;
};
// One flat object: rev, live, the nine snapshot keys, age_ms.
json remote_state_json(const RemoteState& s);

// Readers of outside input; throw mavelin::Error with the reader's text.
RemoteTrack read_remote_track(const json& v);
UpcomingTrack read_upcoming_track(const json& v);
PlayerSnapshot read_player_snapshot(const json& v);
RemoteState read_remote_state(const json& v);

// The volume that sounds: the engine's, unless the engine is silent while the playing page
// published another. The engine is muted while a network target plays, and the page
// publishes the target's volume then; a mute of the user's it publishes as 0.
double heard_volume(double engine_volume, const RemoteStateHub* published);

// True when the two differ only in the position.
bool same_but_position(const PlayerSnapshot& a, const PlayerSnapshot& b);

class RemoteStateHub {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit RemoteStateHub(Clock clock = {});

    void publish(PlayerSnapshot snapshot);
    // Answers at once when `since` differs from the revision, else at the next revision or
    // after min(wait, 25 s). Blocks its thread; never fails.
    RemoteState wait(std::uint64_t since, std::chrono::milliseconds wait);
    std::uint64_t rev() const;
    // The state as it stands, without waiting.
    RemoteState current() const;
    // How many `wait` calls are blocked now.
    std::size_t waiting() const;

private:
    RemoteState answer_locked() const;
    Clock clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    PlayerSnapshot snapshot_;
    std::chrono::steady_clock::time_point published_at_;
    std::uint64_t rev_ = 1;
    bool live_ = false;
    std::size_t waiting_ = 0;
};

}  // namespace mavelin::peers

namespace nlohmann {
template <>
struct adl_serializer<mavelin::peers::PlayerSnapshot> {
    static void to_json(mavelin::json& j, const mavelin::peers::PlayerSnapshot& s) { mavelin::peers::to_json(j, s); }
    static void from_json(const mavelin::json& j, mavelin::peers::PlayerSnapshot& s) {
        s = mavelin::peers::read_player_snapshot(j);
    }
};
}  // namespace nlohmann
