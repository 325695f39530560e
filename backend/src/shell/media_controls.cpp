#include "shell/media_controls.hpp"

#include <chrono>
#include <cmath>

#include "audio/controller.hpp"
#include "audio/http_range_reader.hpp"
#include "audio/now_playing_art.hpp"
#include "ipc/command_registry.hpp"
#include "core/log.hpp"
#include "platform/folders.hpp"

namespace mavelin::shell {

namespace {

std::chrono::microseconds seconds_span(double s) {
    if (!(s > 0)) return std::chrono::microseconds(0);
    constexpr double kMax = 9.2e12;  // about 106 days in microseconds' range; plenty
    return std::chrono::microseconds(static_cast<std::int64_t>(std::min(s, kMax) * 1e6));
}

// Runs `f(controls)` under the handle's lock; a crash inside poisons the handle.
template <class F>
Result<void> with_controls(MediaControlsHandle& h, F&& f) {
    std::lock_guard lock(h.mutex);
    if (h.poisoned) return fail("lock");
    if (!h.controls) return {};
    try {
        return f(*h.controls);
    } catch (const Error&) {
        throw;
    } catch (...) {
        h.poisoned = true;
        throw;
    }
}

}  // namespace

Result<std::unique_ptr<platform::MprisControls>> init_media_controls(App& app, std::string_view /*label*/) {
    // The bus addresses the player by name; no window handle is needed here.
    auto connected = platform::MprisControls::connect("Mavelin", std::string(platform::kAppId));
    if (!connected) return fail("create: " + connected.error());
    auto controls = std::move(connected).value();
    try {
        controls->attach([&app](const platform::MediaRequest& r) { on_media_key(app, r); });
    } catch (const Error& e) {
        return fail(std::string("attach: ") + e.what());
    }
    return controls;
}

void start_media_controls(App& app) {
    // The handle is registered either way: without controls it holds none, and the front
    // end's reports of what plays succeed without effect instead of failing every second.
    auto handle = std::make_shared<MediaControlsHandle>();
    try {
        auto r = init_media_controls(app, "main");
        if (r) {
            handle->controls = std::move(r).value();
            log::info("[media-controls] initialised");
        } else {
            log::error("[media-controls] init returned error: {} — media keys disabled", r.error());
        }
    } catch (const std::exception& e) {
        log::error("[media-controls] init PANICKED: {} — media keys disabled", e.what());
    } catch (...) {
        log::error("[media-controls] init PANICKED: unknown panic — media keys disabled");
    }
    app.state().manage(handle);
}

void on_media_key(App& app, const platform::MediaRequest& r) {
    using K = platform::MediaRequest::Kind;
    switch (r.kind) {
        case K::Play: app.emit("media-controls:play"); break;
        case K::Pause: app.emit("media-controls:pause"); break;
        case K::Toggle: app.emit("media-controls:toggle"); break;
        case K::Next: app.emit("media-controls:next"); break;
        case K::Previous: app.emit("media-controls:previous"); break;
        case K::Stop: app.emit("media-controls:stop"); break;
        case K::SeekBy: app.emit("media-controls:seek-by", json(r.value)); break;
        case K::SetPosition: app.emit("media-controls:set-position", json(r.value)); break;
        case K::SetVolume:
            // The engine takes the volume at once, so the bus shows what sounds even while no
            // page acts on the event; the page still gets it for its slider and a network target.
            // A silent engine is left to the page: it is muted while a network target plays,
            // and turned up from here it would sound the track on this computer beside the
            // target until the page muted it again. A mute of the user's the page lifts itself.
            if (auto controller = app.state().get<audio::AudioController>();
                controller && controller->get_player_state().volume > 0)
                (void)controller->set_volume(static_cast<float>(r.value));
            app.emit("media-controls:set-volume", json(r.value));
            break;
        case K::OpenUri:
        case K::Raise:
        case K::Quit: break;
    }
}

Result<void> media_controls_update_metadata(MediaControlsHandle& handle, const MediaMetaIn& meta, std::uint64_t item) {
    return with_controls(handle, [&](platform::MprisControls& c) -> Result<void> {
        // A newer call has drawn its generation and pushes its own track: checked under the
        // lock, so an art worker that passed its own check just before cannot bring the
        // older track back over it.
        if (item != audio::now_playing_generation()) return {};
        platform::MediaMetadata m;
        m.item = item;
        m.title = meta.title;
        m.album = meta.album;
        m.artist = meta.artist;
        m.cover_url = meta.cover_url;
        if (meta.duration_seconds) m.duration = seconds_span(*meta.duration_seconds);
        // A station comes as its URL without a length; a track streamed from a server has one.
        // A station added by hand keeps its address as typed, "HTTP://" included.
        m.live = !meta.duration_seconds && meta.track_path && audio::is_http_address(*meta.track_path);
        try {
            c.set_metadata(m);
        } catch (const Error& e) {
            return fail(std::string("set_metadata: ") + e.what());
        }
        return {};
    });
}

Result<void> media_controls_update_volume(MediaControlsHandle& handle, double volume) {
    return with_controls(handle, [&](platform::MprisControls& c) -> Result<void> {
        try {
            c.set_volume(volume);
        } catch (const Error& e) {
            return fail(std::string("set_volume: ") + e.what());
        }
        return {};
    });
}

/// Shows the track in the OS media overlay; for a local track the art worker then
/// caches its cover in "now-playing" and pushes the metadata again with the file's URL.
[[mavelin::command]]
auto media_controls_set_metadata(MediaMetaIn meta, MediaControlsHandle& handle, App& app) -> Result<void> {
    // Drawn first, so even a failed push outdates a worker still running for an older track.
    const auto generation = audio::next_now_playing_generation();
    auto pushed = media_controls_update_metadata(handle, meta, generation);
    if (!pushed) return pushed;
    if (meta.track_path && !audio::is_http_address(*meta.track_path)) {
        auto push_cover = [&app = app, meta, generation](const audio::NowPlayingCover& cover) {
            auto handle = app.state().get<MediaControlsHandle>();
            if (!handle) return;
            MediaMetaIn with_cover = meta;
            with_cover.cover_url = cover.cover_url;
            with_cover.cover_path = cover.cover_path;
            (void)media_controls_update_metadata(*handle, with_cover, generation);
        };
        audio::post_now_playing_art(*meta.track_path, generation, std::move(push_cover));
    }
    return {};
}
MAVELIN_REGISTER_COMMAND(media_controls_set_metadata, "meta", "handle", "app");

/// Sets the overlay's playback status ("playing", "paused", anything else stopped) and position,
/// and whether the queue has a track after / before the current one (absent: as last reported).
[[mavelin::command]]
auto media_controls_set_playback(std::string state, std::optional<double> positionSeconds,
                                 std::optional<bool> canGoNext, std::optional<bool> canGoPrevious,
                                 MediaControlsHandle& handle) -> Result<void> {
    return with_controls(handle, [&](platform::MprisControls& c) -> Result<void> {
        platform::MediaPlayback p;
        std::optional<std::chrono::microseconds> pos;
        if (positionSeconds) pos = seconds_span(*positionSeconds);
        if (state == "playing") {
            p.state = platform::MediaPlayback::State::Playing;
            p.position = pos;
        } else if (state == "paused") {
            p.state = platform::MediaPlayback::State::Paused;
            p.position = pos;
        }
        p.can_go_next = canGoNext;
        p.can_go_previous = canGoPrevious;
        try {
            c.set_playback(p);
        } catch (const Error& e) {
            return fail(std::string("set_playback: ") + e.what());
        }
        return {};
    });
}
MAVELIN_REGISTER_COMMAND(media_controls_set_playback, "state", "positionSeconds", "canGoNext", "canGoPrevious",
                         "handle");

}  // namespace mavelin::shell
