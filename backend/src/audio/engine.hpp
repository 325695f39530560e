#pragma once
// The audio engine thread: owns the output device and every playback sink, keeps the
// position clock, carries out the PlayerCommands in channel order and sends the
// PlayerEvents. It wakes at least every 25 ms; no sample passes through it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/controller.hpp"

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




}  // namespace mavelin::audio
