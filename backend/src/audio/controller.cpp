/*
 * Turns the program's player calls into commands for the engine thread and holds the cells both
 * sides share. A transport call typically writes the player state under its lock, releases it and
 * then posts a command; crossfade, ReplayGain and equaliser settings skip the channel and go
 * straight into their shared cells. Starting a file or resuming also waits for the engine's answer
 * while no output is open. The free functions work out the gain of a track and the JSON payload of
 * an event.
 */
#include "audio/controller.hpp"
#include "audio/radio.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "audio/engine.hpp"
#include "audio/metadata.hpp"
#include "core/ascii.hpp"
#include "platform/path_policy.hpp"

namespace mavelin::audio {

ReplayGainMode parse_replaygain_mode(std::string_view text) {
    const std::string lower = ascii_lower(text);
    if (lower == "track") return ReplayGainMode::Track;
    if (lower == "album") return ReplayGainMode::Album;
    return ReplayGainMode::Off;
}

float volume_curve(float v) noexcept {
    // Written as a negated comparison so that NaN also gives silence.
    if (!(v > 0)) return 0;
    if (v <= 1) return v * v;
    // Meets the square curve at 1, where both give 1; 1.5 gives about 2.83.
    return std::pow(2.0f, 3.0f * (v - 1.0f));
}

float effective_gain(float volume, const std::optional<ReplayGainInfo>& rg, const ReplayGainSettings& s) noexcept {
    const float c = volume_curve(volume);
    if (s.mode == ReplayGainMode::Off) return c;
    double f;
    // With neither gain known the fallback alone counts and the preamp is left out: -6 dB gives a
    // factor of about 0.5.
    if (!rg || (!rg->track_gain && !rg->album_gain)) {
        f = std::pow(10.0f, static_cast<float>(s.fallback) / 20.0f);
    } else {
        std::optional<double> gain, peak;
        if (s.mode == ReplayGainMode::Track) {
            gain = rg->track_gain;
            peak = rg->track_peak;
        } else {
            // Gain and peak fall back to the track's value separately, so an album gain may be
            // paired with a track peak.
            gain = rg->album_gain ? rg->album_gain : rg->track_gain;
            peak = rg->album_peak ? rg->album_peak : rg->track_peak;
        }
        // Reached in track mode when the file carries an album gain only; it then plays unchanged.
        if (!gain) {
            f = 1.0;
        } else {
            f = std::pow(10.0, (s.preamp + *gain) / 20.0);
            // Keeps the loudest sample at or below full scale before the volume is applied: +6 dB
            // asks for 1.995, but a peak of 0.8 holds the factor to 1.25.
            if (peak && *peak > 0) f = std::min(f, 1.0 / *peak);
        }
    }
    const double g = static_cast<double>(c) * f;
    // NaN is tested first because clamp would hand it through.
    return static_cast<float>(std::isnan(g) ? 0.0 : std::clamp(g, 0.0, 10.0));
}

// The visitor has one overload for each kind of event, so a kind added to the variant does not
// compile until it gets a payload here.
json player_event_payload(const PlayerEvent& e) {
    struct V {
        json operator()(const event::Position& p) const { return p.seconds; }
        json operator()(const event::TrackEnded&) const { return nullptr; }
        json operator()(const event::GaplessTrackChanged& g) const { return g.track; }
        json operator()(const event::DeviceInitFailed& d) const { return d.message; }
        json operator()(const event::PlayFailed& f) const { return json{{"path", f.path}, {"message", f.message}}; }
        json operator()(const event::Paused& p) const { return json{{"position", p.position}}; }
        json operator()(const event::IcyMetadata& m) const {
            return json{{"title", m.title}, {"station", m.station}, {"genre", m.genre}};
        }
        json operator()(const event::RadioStatus& s) const {
            return json{{"url", s.url}, {"state", s.state}, {"message", s.message}};
        }
    };
    return std::visit(V{}, e);
}

AudioController::AudioController(EngineDeps deps)
    : commands_(std::make_shared<Channel<PlayerCommand>>()),
      state_(std::make_shared<SharedPlayerState>()),
      eq_(std::make_shared<EqState>(44100.0f)),
      replaygain_(std::make_shared<SharedReplayGain>()),
      events_(std::make_shared<Channel<PlayerEvent>>()),
      tap_(std::make_shared<SampleTap>()),
      crossfade_(std::make_shared<std::atomic<double>>(0.0)),
      output_open_(std::make_shared<std::atomic<bool>>(false)) {
    // Filled in before the radio default below, which captures this backend and would otherwise
    // capture a null one.
    if (!deps.backend) deps.backend = system_output_backend();
    if (!deps.reader.metadata) deps.reader.metadata = [](std::string_view p) { return get_metadata(p); };
    if (!deps.reader.replaygain)
        deps.reader.replaygain = [](std::string_view p) { return read_replaygain_tags(p); };
    if (!deps.spawn_radio)
        deps.spawn_radio = [backend = deps.backend](RadioStart s) { spawn_radio_thread(std::move(s), backend); };
    // Copied before deps is moved into the context: the controller reads metadata on the caller's
    // thread, the engine with its own copy.
    reader_ = deps.reader;
    EngineContext ctx{commands_, events_, state_, eq_, replaygain_, tap_, crossfade_, output_open_, std::move(deps)};
    engine_ = std::thread([ctx = std::move(ctx)]() mutable { audio_engine_main(std::move(ctx)); });
}

AudioController::~AudioController() {
    // Closing comes before the join, as the engine thread would otherwise go on waiting for
    // commands. The join itself is required, since destroying a joinable std::thread ends the
    // program.
    commands_->close();
    if (engine_.joinable()) engine_.join();
}

Result<void> AudioController::post(PlayerCommand c) {
    if (!commands_->send(std::move(c))) return fail(kClosedChannel);
    return {};
}

template <class Command>
Result<void> AudioController::post_start(Command c, bool output_open) {
    if (output_open) return post(std::move(c));
    // Opening an output may take the sound server's connection time-out.
    constexpr auto kVerdictWait = std::chrono::seconds(6);
    c.verdict = std::make_shared<OutputVerdict>();
    // A second handle on the channel, needed because the command is moved away on the next line.
    // Shared ownership also keeps it alive for an engine that answers after the wait has ended.
    auto verdict = c.verdict;
    if (auto r = post(std::move(c)); !r) return r;
    // Only a worded reason counts as failure. An empty verdict means the track sounds, and no
    // answer within six seconds is passed on as success too.
    if (auto v = verdict->receive_for(kVerdictWait); v && *v) return fail(**v);
    return {};
}

Result<TrackMetadata> AudioController::play_track(const std::string& path) {
    // A file that is gone is refused in words the windows translate and that name it, before
    // anything of the playing track changes; the reader's own text would only say "open".
    if (platform::is_local_path(path)) {
        struct stat st {};
        // Other stat errors, such as a folder without permission, go on to the reader, whose own
        // text is then returned.
        if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
            return fail("Datei nicht gefunden: " + path);
    }
    // Read before the lock is taken, so that a slow file does not hold up readers of the state and
    // a failure leaves the playing track's record as it was.
    auto md = reader_.metadata(path);
    if (!md) return md;
    // Read once and used twice, so that the state written below and the decision to wait for a
    // verdict rest on the same answer.
    const bool output_open = output_open_->load();
    {
        std::lock_guard lock(state_->mutex);
        auto& s = state_->state;
        s.current_track = md.value();
        s.duration = md.value().duration.value_or(0);
        s.position = 0;
        // Without an output nothing sounds yet; the engine says so once it has one.
        s.is_playing = output_open;
    }
    if (auto r = post_start(cmd::Play{path, nullptr, md.value()}, output_open); !r) return fail(r.error());
    return md;
}

Result<TrackMetadata> AudioController::play_radio_stream(const std::string& url, const std::string& station_name) {
    // Built from the arguments alone, without asking the reader; the duration stays unset and the
    // state shows 0 for it.
    TrackMetadata m;
    m.path = url;
    m.title = station_name;
    m.artist = "Internet Radio";
    m.genre = "Radio";
    {
        std::lock_guard lock(state_->mutex);
        auto& s = state_->state;
        s.current_track = m;
        s.is_playing = true;
        s.position = 0;
        s.duration = 0;
    }
    if (auto r = post(cmd::PlayRadio{url, station_name}); !r) return fail(r.error());
    return m;
}

Result<TrackMetadata> AudioController::queue_next_track(const std::string& path) {
    // Nothing follows the playing track any more (the next one taken out of the queue or
    // the list): the engine lets go of the one lined up. Kept, it followed the track, and
    // the player could only cut it off again, a fade's share of the track's end with it.
    if (path.empty()) {
        if (auto r = post(cmd::QueueNext{path, 0}); !r) return fail(r.error());
        return TrackMetadata{};
    }
    // The shared state is left alone here, because the playing track remains the current one until
    // the engine moves on.
    auto md = reader_.metadata(path);
    if (!md) return md;
    if (auto r = post(cmd::QueueNext{path, md.value().duration.value_or(0)}); !r) return fail(r.error());
    return md;
}

Result<void> AudioController::resume() {
    const bool output_open = output_open_->load();
    if (output_open) {
        std::lock_guard lock(state_->mutex);
        // With nothing loaded nothing starts: said to play, the player read as playing
        // nothing until the engine had its turn.
        if (state_->state.current_track) state_->state.is_playing = true;
    }
    return post_start(cmd::Resume{}, output_open);
}

Result<void> AudioController::pause() {
    {
        // The inner block ends the lock before the command is posted, so the state's lock is never
        // held while the channel's is taken.
        std::lock_guard lock(state_->mutex);
        state_->state.is_playing = false;
    }
    return post(cmd::Pause{});
}

Result<void> AudioController::stop() {
    {
        std::lock_guard lock(state_->mutex);
        auto& s = state_->state;
        s.is_playing = false;
        // With the track cleared, a later seek or resume leaves position and is_playing in the
        // state untouched.
        s.current_track.reset();
        s.position = 0;
        s.duration = 0;
    }
    return post(cmd::Stop{});
}

Result<void> AudioController::set_volume(float volume) {
    {
        std::lock_guard lock(state_->mutex);
        state_->state.volume = std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 2.0f);
    }
    return post(cmd::SetVolume{volume});
}

Result<void> AudioController::set_balance(float balance) {
    // Balance is no part of PlayerState, so it travels in the command only.
    return post(cmd::SetBalance{std::isnan(balance) ? 0.0f : std::clamp(balance, -1.0f, 1.0f)});
}

Result<void> AudioController::seek(double position) {
    // Negative, infinite and NaN positions all become the start of the track.
    const double p = std::isfinite(position) && position > 0 ? position : 0.0;
    {
        std::lock_guard lock(state_->mutex);
        // With nothing loaded the engine seeks nothing and never writes the position back:
        // kept, it stood there, and the Remote API told of a player paused at that place.
        if (state_->state.current_track) state_->state.position = p;
    }
    return post(cmd::Seek{p});
}

PlayerState AudioController::get_player_state() const {
    std::lock_guard lock(state_->mutex);
    return state_->state;
}

Result<void> AudioController::set_crossfade_secs(double seconds) {
    // Stored in an atomic without a command; infinity is held to the longest crossfade, while NaN,
    // which clamp would let through, turns the fade off.
    crossfade_->store(std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, kMaxCrossfadeSecs));
    return {};
}

double AudioController::crossfade_secs() const noexcept { return crossfade_->load(); }

Result<void> AudioController::set_output_device(std::optional<std::string> name) {
    return post(cmd::SetDevice{std::move(name)});
}

Result<void> AudioController::store_replaygain_mode(ReplayGainMode mode) {
    // Takes the lock exclusively, as readers share it; preamp and fallback keep their values.
    std::unique_lock lock(replaygain_->mutex);
    replaygain_->settings.mode = mode;
    return {};
}

Result<void> AudioController::store_replaygain_settings(ReplayGainMode mode, double preamp, double fallback) {
    // All three values change under one lock, so a reader never meets the new mode with the old
    // preamp.
    std::unique_lock lock(replaygain_->mutex);
    replaygain_->settings.mode = mode;
    replaygain_->settings.preamp = std::isnan(preamp) ? 0.0 : std::clamp(preamp, -12.0, 12.0);
    replaygain_->settings.fallback = std::isnan(fallback) ? 0.0 : std::clamp(fallback, -12.0, 0.0);
    return {};
}

ReplayGainSettings AudioController::replaygain_settings() const {
    std::shared_lock lock(replaygain_->mutex);
    return replaygain_->settings;
}

std::vector<PlayerEvent> AudioController::drain_player_events() { return events_->drain(); }

std::optional<std::pair<std::vector<float>, std::uint32_t>> AudioController::read_sample_tap(
    std::size_t count, std::uint64_t* written) const {
    // Allocated before the lock is taken, to keep the time the tap is held short.
    std::vector<float> out(std::min(count, SampleTap::kSize));
    std::lock_guard lock(tap_->mutex);
    read_tap_latest(*tap_, out);
    if (written) *written = tap_->written;
    return std::make_pair(std::move(out), tap_->sample_rate);
}

Result<void> AudioController::set_eq_band(std::size_t band, float gain_db) {
    eq_->set_band(band, gain_db);
    return {};
}

Result<void> AudioController::set_eq_preamp(float preamp_db) {
    eq_->set_preamp(preamp_db);
    return {};
}

Result<bool> AudioController::load_eq_preset(const std::string& name) { return eq_->load_preset(name); }

EqSettingsView AudioController::get_eq_settings() const { return eq_->settings(); }

}  // namespace mavelin::audio
