#pragma once
// The OS media controls as the program uses them: created once by the setup, every
// request turned into a window event (the front end runs its own player action), and
// the two commands through which the front end reports what plays.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/path_argument.hpp"
#include "ipc/app_handle.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/mpris.hpp"

namespace mavelin::shell {

// Managed state "handle", always registered; `controls` is empty when they could not be
// created (no session bus), and every call then succeeds without effect. Its lock
// serialises every call into the OS controls; a call that crashed inside poisons it and
// every later use fails with "lock".
struct MediaControlsHandle {
    std::mutex mutex;
    bool poisoned = false;
    std::unique_ptr<platform::MprisControls> controls;
};

struct MediaMetaIn {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    std::optional<std::string> cover_url;
    std::optional<double> duration_seconds;
    std::optional<PathArgument> track_path;
    std::optional<PathArgument> cover_path;
};
MAVELIN_RECORD(MediaMetaIn, title, artist, album, cover_url, duration_seconds, track_path, cover_path)

// Creates the controls for the window `label` with the request callback attached, or
// returns the error text ("create: ..." or "attach: ..."). May throw on a crash.
Result<std::unique_ptr<platform::MprisControls>> init_media_controls(App& app, std::string_view label);

// The setup step: initialises the controls with any crash caught, registers the handle
// and logs the outcome; media keys are disabled on failure, nothing else.
void start_media_controls(App& app);

// One OS request as a window event; a volume also goes to the engine (managed state
// `AudioController`) at once. Runs on the bus thread.
void on_media_key(App& app, const platform::MediaRequest& request);

// Pushes title, album, artist, cover URL and duration to the OS, as the fields of queue
// item `item` (each set_metadata call starts a new one: its now-playing generation). An
// item older than the latest generation drawn is not pushed, and that is no failure.
Result<void> media_controls_update_metadata(MediaControlsHandle& handle, const MediaMetaIn& meta, std::uint64_t item);

// Pushes the player's volume, however it was set, to the OS; unchanged, nothing is sent.
Result<void> media_controls_update_volume(MediaControlsHandle& handle, double volume);

}  // namespace mavelin::shell
