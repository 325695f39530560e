#pragma once
// The audio engine thread: owns the output device and every playback sink, keeps the
// position clock, carries out the PlayerCommands in channel order and sends the
// PlayerEvents. It wakes at least every 25 ms; no sample passes through it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/controller.hpp"

namespace mavelin::settings {
class SettingsDatabase;
}

namespace mavelin::audio {

struct EngineContext {
    std::shared_ptr<Channel<PlayerCommand>> commands;
    std::shared_ptr<Channel<PlayerEvent>> events;
    std::shared_ptr<SharedPlayerState> state;
    std::shared_ptr<EqState> eq;
    std::shared_ptr<SharedReplayGain> replaygain;
    std::shared_ptr<SampleTap> tap;
    std::shared_ptr<std::atomic<double>> crossfade;
    EngineDeps deps;  // every member set
};

// The thread body. Returns when the command channel is closed or the first output cannot
// be opened (then DeviceInitFailed is sent and the command channel is closed).
void audio_engine_main(EngineContext ctx) noexcept;

// The stream title of one ICY metadata block ("StreamTitle='...';"), or none.
std::optional<std::string> parse_icy_metadata(std::string_view block);

// Store the values the player got, for the next start; a store error is dropped.
void persist_crossfade_secs(const settings::SettingsDatabase& db, double seconds) noexcept;
void persist_output_device(const settings::SettingsDatabase& db, std::string_view name) noexcept;

// The shortest decimal text that reads back as `v` ("0", "2.5", "12").
std::string shortest_decimal(double v);

}  // namespace mavelin::audio
