// The player's commands: thin bodies over the AudioController, which only updates shared
// state and posts to the engine, so none of them waits for playback.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/controller.hpp"
#include "audio/engine.hpp"
#include "audio/output_device.hpp"
#include "ipc/command_registry.hpp"
#include "core/text.hpp"
#include "ipc/runtime.hpp"
#include "settings/settings_database.hpp"

namespace mavelin::audio {

using settings::SettingsDatabase;

namespace {

// The values the player got are stored for the next start, off the calling thread, by one
// writer in call order, so the last call's value is the one that stays; a store error is
// dropped (the player already runs with the value).
SerialTasks& audio_settings_writer() {
    static SerialTasks writer;
    return writer;
}

// Numbers are stored as the shortest decimal text that reads back as the same double
// ("0", "2.5", "12").
void persist_crossfade_secs(const SettingsDatabase& db, double seconds) noexcept {
    try {
        db.set("audio.crossfade_secs", fmt::format("{}", seconds));
    } catch (...) {
    }
}

void persist_output_device(const SettingsDatabase& db, std::string_view name) noexcept {
    try {
        db.set("audio.output_device", name);
    } catch (...) {
    }
}

}  // namespace

/// Plays a file from the start; answers its metadata. A local file that does not exist fails
/// with "Datei nicht gefunden: {path}" and leaves the playing track as it was; a remote
/// source's "source://" reference is played from the address its source signs for it.
[[mavelin::command]]
auto play_track(PathArgument path, AudioController& controller) -> Result<TrackMetadata> {
    return controller.play_track(path);
}
MAVELIN_REGISTER_COMMAND(play_track, "path", "controller");

/// Plays an Internet radio stream; answers the station's track record.
[[mavelin::command]]
auto play_radio_stream(std::string url, std::string station_name, AudioController& controller)
    -> Result<TrackMetadata> {
    return controller.play_radio_stream(url, station_name);
}
MAVELIN_REGISTER_COMMAND(play_radio_stream, "url", "stationName", "controller");

/// Queues the track that follows the current one (gapless, or crossfaded); an empty path
/// lets go of the one queued, while it has not begun, and answers an empty record.
[[mavelin::command]]
auto queue_next_track(PathArgument path, AudioController& controller) -> Result<TrackMetadata> {
    return controller.queue_next_track(path);
}
MAVELIN_REGISTER_COMMAND(queue_next_track, "path", "controller");

/// Resumes playback.
[[mavelin::command]]
auto resume(AudioController& controller) -> Result<void> { return controller.resume(); }
MAVELIN_REGISTER_COMMAND(resume, "controller");

/// Pauses playback.
[[mavelin::command]]
auto pause(AudioController& controller) -> Result<void> { return controller.pause(); }
MAVELIN_REGISTER_COMMAND(pause, "controller");

/// Stops playback and forgets the current track.
[[mavelin::command]]
auto stop(AudioController& controller) -> Result<void> { return controller.stop(); }
MAVELIN_REGISTER_COMMAND(stop, "controller");

/// Sets the volume (0..2; above 1 amplifies).
[[mavelin::command]]
auto set_volume(float volume, AudioController& controller) -> Result<void> { return controller.set_volume(volume); }
MAVELIN_REGISTER_COMMAND(set_volume, "volume", "controller");

/// Sets the stereo balance (-1 left .. 1 right).
[[mavelin::command]]
auto set_balance(float balance, AudioController& controller) -> Result<void> {
    return controller.set_balance(balance);
}
MAVELIN_REGISTER_COMMAND(set_balance, "balance", "controller");

/// Seeks to a position in seconds; negative or non-finite positions seek to 0.
[[mavelin::command]]
auto seek(double position, AudioController& controller) -> Result<void> { return controller.seek(position); }
MAVELIN_REGISTER_COMMAND(seek, "position", "controller");

/// The player's state.
[[mavelin::command]]
auto get_player_state(AudioController& controller) -> PlayerState { return controller.get_player_state(); }
MAVELIN_REGISTER_COMMAND(get_player_state, "controller");

/// Sets one equaliser band's gain in dB (clamped to -12..12).
[[mavelin::command]]
auto set_eq_band(std::uint64_t band, float gain, AudioController& controller) -> Result<void> {
    return controller.set_eq_band(static_cast<std::size_t>(std::min<std::uint64_t>(band, 1u << 16)), gain);
}
MAVELIN_REGISTER_COMMAND(set_eq_band, "band", "gain", "controller");

/// Sets the equaliser's preamp in dB.
[[mavelin::command]]
auto set_eq_preamp(float preamp, AudioController& controller) -> Result<void> {
    return controller.set_eq_preamp(preamp);
}
MAVELIN_REGISTER_COMMAND(set_eq_preamp, "preamp", "controller");

/// Loads a built-in preset by its exact name; false when there is none.
[[mavelin::command]]
auto load_eq_preset(std::string preset_name, AudioController& controller) -> Result<bool> {
    return controller.load_eq_preset(preset_name);
}
MAVELIN_REGISTER_COMMAND(load_eq_preset, "presetName", "controller");

/// The equaliser's gains, preamp and clip count.
[[mavelin::command]]
auto get_eq_settings(AudioController& controller) -> EqSettingsView { return controller.get_eq_settings(); }
MAVELIN_REGISTER_COMMAND(get_eq_settings, "controller");

/// The names of the built-in equaliser presets.
[[mavelin::command]]
auto get_eq_presets() -> std::vector<std::string> { return eq_preset_names(); }
MAVELIN_REGISTER_COMMAND(get_eq_presets);

/// Sets the crossfade length (0..12 s) and stores the value as sent for the next start.
[[mavelin::command]]
auto set_crossfade(double seconds, AudioController& controller, std::shared_ptr<SettingsDatabase> settings_db)
    -> Result<void> {
    if (auto r = controller.set_crossfade_secs(seconds); !r) return r;
    audio_settings_writer().post([db = std::move(settings_db), seconds] { persist_crossfade_secs(*db, seconds); });
    return {};
}
MAVELIN_REGISTER_COMMAND(set_crossfade, "seconds", "controller", "settingsDb");

/// Chooses the output device by name (blank: the system default) for the next track,
/// and stores the name as sent.
[[mavelin::command]]
auto set_audio_device(std::string name, AudioController& controller, std::shared_ptr<SettingsDatabase> settings_db)
    -> Result<void> {
    std::optional<std::string> choice;
    // White space as Unicode defines it, as the start-up read of the stored name does.
    if (!trim_unicode(name).empty()) choice = name;
    if (auto r = controller.set_output_device(std::move(choice)); !r) return r;
    audio_settings_writer().post([db = std::move(settings_db), name] { persist_output_device(*db, name); });
    return {};
}
MAVELIN_REGISTER_COMMAND(set_audio_device, "name", "controller", "settingsDb");

/// Sets the ReplayGain mode ("track", "album", anything else off).
[[mavelin::command]]
auto set_replaygain_mode(std::string mode, AudioController& controller) -> Result<void> {
    return controller.store_replaygain_mode(parse_replaygain_mode(mode));
}
MAVELIN_REGISTER_COMMAND(set_replaygain_mode, "mode", "controller");

/// Sets the ReplayGain mode, preamp (-12..12 dB) and fallback gain (-12..0 dB).
[[mavelin::command]]
auto set_replaygain_settings(std::string mode, double preamp, double fallback, AudioController& controller)
    -> Result<void> {
    return controller.store_replaygain_settings(parse_replaygain_mode(mode), preamp, fallback);
}
MAVELIN_REGISTER_COMMAND(set_replaygain_settings, "mode", "preamp", "fallback", "controller");

/// The player's ReplayGain mode as "off", "track" or "album".
[[mavelin::command]]
auto get_replaygain_settings(AudioController& controller) -> json {
    static constexpr const char* kNames[] = {"off", "track", "album"};
    auto mode = static_cast<int>(controller.replaygain_settings().mode);
    return json{{"mode", kNames[mode >= 0 && mode <= 2 ? mode : 0]}};
}
MAVELIN_REGISTER_COMMAND(get_replaygain_settings, "controller");

/// The display names of the audio output devices.
[[mavelin::command]]
auto get_audio_devices() -> Result<std::vector<std::string>> {
    try {
        return system_output_backend()->device_names();
    } catch (const std::exception& e) {
        return fail(std::string("Failed to enumerate devices: ") + e.what());
    }
}
MAVELIN_REGISTER_COMMAND(get_audio_devices);

}  // namespace mavelin::audio
