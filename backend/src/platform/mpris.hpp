#pragma once
// The OS media controls on Linux: an MPRIS2 player on the session bus. Media keys, the
// desktop's media overlay and tools such as playerctl reach the program through it.
// The bus is served on a thread of its own ("mavelin-mpris"), so requests arrive there,
// not on the main thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace mavelin::platform {

struct MediaRequest {
    enum class Kind { Play, Pause, Toggle, Next, Previous, Stop, SeekBy, SetPosition, SetVolume, OpenUri, Raise, Quit };
    Kind kind = Kind::Play;
    double value = 0;  // seconds to move by for SeekBy, seconds for SetPosition, the volume for SetVolume
};

struct MediaMetadata {
    std::optional<std::string> title, album, artist, cover_url;
    std::optional<std::chrono::microseconds> duration;  // 0 or less: not known
    // A live stream (a radio station): it plays on, with no place to seek to.
    bool live = false;
    // Which queue item this describes: a new number is a new item (its own track id, and
    // its position starts again at 0); the same number updates the item's fields.
    std::uint64_t item = 0;
};

struct MediaPlayback {
    enum class State { Playing, Paused, Stopped };
    State state = State::Stopped;
    std::optional<std::chrono::microseconds> position;
    // Whether the queue has a track after / before the current one; none keeps what the
    // last report said (at first: no).
    std::optional<bool> can_go_next, can_go_previous;
};

class MprisControls {
public:
    // Connects to the session bus and claims "org.mpris.MediaPlayer2." + `bus_name`
    // (with ".instance<pid>" added when another copy holds it). Fails with the bus's own
    // message when there is no usable session bus, and with "session bus: no answer within
    // <patience> s" when the bus has not let it in by then (a hung bus would otherwise hold
    // the program's start); throws only what is no such failure (out of memory).
    static Result<std::unique_ptr<MprisControls>> connect(std::string display_name, std::string bus_name,
                                                         std::chrono::milliseconds patience = std::chrono::seconds(10));
    ~MprisControls();
    MprisControls(const MprisControls&) = delete;
    MprisControls& operator=(const MprisControls&) = delete;

    // Every request of the bus goes to `handler`, one at a time, on the bus thread.
    // Requests before the first attach are dropped.
    void attach(std::function<void(const MediaRequest&)> handler);

    // Publish what plays, in which state and how loud. Any thread; only what changed is
    // signalled (the Can… capabilities follow from these reports and are signalled too), and a position that does not follow from the last one (a seek, a new
    // item not starting at 0) is announced as "Seeked". Throws mavelin::Error when a
    // change cannot be signalled on the bus. While the bus is gone (it is looked for again
    // every second, and the player put back on it) a change is kept and signals nothing.
    void set_metadata(const MediaMetadata& meta);
    void set_playback(const MediaPlayback& playback);
    void set_volume(double volume);

    // The well-known name owned on the bus.
    const std::string& owned_name() const noexcept;

    struct Impl;

private:
    MprisControls();
    std::unique_ptr<Impl> impl_;
};

}  // namespace mavelin::platform
