/*
 * Decodes and encodes player states, and keeps the latest published one for long polls. publish
 * stores a snapshot under the hub's mutex and raises the revision only for a change the listener
 * could not have predicted; wait sleeps until the revision differs from the caller's or time runs
 * out. Each answer carries the snapshot's age, because its position dates from the moment of
 * publishing.
 */
#include "peers/remote_state.hpp"

#include <cmath>

#include "core/json_decode.hpp"

namespace mavelin::peers {

namespace {
constexpr auto kLongPollLimit = std::chrono::seconds(25);

// Appends each element of the array under key. A missing optional key leaves the list as it was,
// but a present null is not an array and throws.
template <class T, class F>
void records(const RecordReader& r, std::string_view key, std::vector<T>& out, const json& v, F&& read,
             bool required) {
    auto it = v.find(key);
    if (it == v.end()) {
        if (required) throw Error(fmt::format("missing field `{}`", key));
        return;
    }
    (void)r;
    if (!it->is_array()) throw Error(fmt::format("invalid type: {}, expected a sequence", describe_json(*it)));
    for (const auto& item : *it) out.push_back(read(item));
}
}  // namespace

RemoteTrack read_remote_track(const json& v) {
    RecordReader r(v, "RemoteTrack");
    RemoteTrack t;
    r.required("path", t.path);
    r.defaulted("title", t.title);
    r.defaulted("artist", t.artist);
    r.defaulted("album", t.album);
    r.defaulted("duration", t.duration);
    r.defaulted("rating", t.rating);
    return t;
}

UpcomingTrack read_upcoming_track(const json& v) {
    RecordReader r(v, "UpcomingTrack");
    UpcomingTrack t;
    r.required("index", t.index);
    r.defaulted("title", t.title);
    r.defaulted("artist", t.artist);
    return t;
}

PlayerSnapshot read_player_snapshot(const json& v) {
    RecordReader r(v, "PlayerSnapshot");
    PlayerSnapshot s;
    // An absent or null track leaves the field empty instead of failing.
    if (auto it = v.find("track"); it != v.end() && !it->is_null()) s.track = read_remote_track(*it);
    r.required("state", s.state);
    r.required("position", s.position);
    r.required("volume", s.volume);
    r.required("shuffle", s.shuffle);
    r.required("repeat", s.repeat);
    r.required("index", s.index);
    r.required("count", s.count);
    records(r, "upcoming", s.upcoming, v, read_upcoming_track, false);
    return s;
}

RemoteState read_remote_state(const json& v) {
    RecordReader r(v, "RemoteState");
    RemoteState s;
    r.required("rev", s.rev);
    r.required("live", s.live);
    // The snapshot's fields lie beside "rev" and "live" in the same object, so the whole value is
    // passed on.
    s.snapshot = read_player_snapshot(v);
    r.required("age_ms", s.age_ms);
    return s;
}

json remote_state_json(const RemoteState& s) {
    json j = json::object();
    j["rev"] = s.rev;
    j["live"] = s.live;
    const json snapshot = s.snapshot;
    // Merges the snapshot's keys into the top level, the flat form that read_remote_state expects.
    for (auto it = snapshot.begin(); it != snapshot.end(); ++it) j[it.key()] = it.value();
    j["age_ms"] = s.age_ms;
    return j;
}

// Position is left out because it moves by itself during playback; publish judges it separately.
bool same_but_position(const PlayerSnapshot& a, const PlayerSnapshot& b) {
    return a.track == b.track && a.state == b.state && a.volume == b.volume && a.shuffle == b.shuffle &&
           a.repeat == b.repeat && a.index == b.index && a.count == b.count && a.upcoming == b.upcoming;
}

// A positive engine volume wins. Otherwise a live, positive published volume stands in: engine 0
// and published 0.4 give 0.4, while published 0 gives the engine's 0.
double heard_volume(double engine_volume, const RemoteStateHub* published) {
    if (engine_volume > 0 || !published) return engine_volume;
    const auto s = published->current();
    if (s.live && std::isfinite(s.snapshot.volume) && s.snapshot.volume > 0) return s.snapshot.volume;
    return engine_volume;
}

RemoteStateHub::RemoteStateHub(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    published_at_ = clock_();
}

void RemoteStateHub::publish(PlayerSnapshot snapshot) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // Where the old snapshot should be by now: published at 10 s and playing, it is expected at 15
    // s five seconds later. A new position of 16 s then wakes nobody, 40 s counts as a jump. The
    // first publish always raises the revision, as live_ is still false.
    double predicted = snapshot_.position;
    if (snapshot_.state == "playing") predicted += std::chrono::duration<double>(now - published_at_).count();
    const bool bump = !same_but_position(snapshot, snapshot_) || !live_ || std::fabs(snapshot.position - predicted) > 2.0;
    // Stored even without a new revision, so the next prediction starts from the newest position
    // and time.
    snapshot_ = std::move(snapshot);
    published_at_ = now;
    live_ = true;
    if (bump) {
        ++rev_;
        // Wakes every waiter, since each compares the revision with its own since.
        changed_.notify_all();
    }
}

// Takes no lock itself; the caller must hold mutex_ so that revision, snapshot and age belong
// together.
RemoteState RemoteStateHub::answer_locked() const {
    RemoteState s;
    s.rev = rev_;
    s.live = live_;
    s.snapshot = snapshot_;
    s.age_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - published_at_).count());
    return s;
}

RemoteState RemoteStateHub::wait(std::uint64_t since, std::chrono::milliseconds wait) {
    const auto limit = std::min<std::chrono::milliseconds>(wait, kLongPollLimit);
    // Uses the steady clock, not clock_, so an injected clock changes ages and predictions but not
    // how long a poll sleeps.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    ++waiting_;
    // Returns at once when since is already different, even if it is higher than the current
    // revision. The mutex is released while sleeping, so publish can get in; on a timeout the
    // unchanged state is answered.
    changed_.wait_until(lock, deadline, [&] { return rev_ != since; });
    --waiting_;
    return answer_locked();
}

std::size_t RemoteStateHub::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

RemoteState RemoteStateHub::current() const {
    std::lock_guard lock(mutex_);
    return answer_locked();
}

std::uint64_t RemoteStateHub::rev() const {
    std::lock_guard lock(mutex_);
    return rev_;
}

}  // namespace mavelin::peers
