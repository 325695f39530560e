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
    std::shared_ptr<std::atomic<bool>> output_open;  // written by the engine
    EngineDeps deps;  // every member set
};

// The thread body. Returns when the command channel is closed, or after a crash of the
// engine, which it reports and then closes the channel itself. An output that cannot be
// opened (at start: DeviceInitFailed) leaves the engine running without one: starts are
// answered with kNoOutput, and a track that was meant to play is held and
// started at its position once an output opens again.
void audio_engine_main(EngineContext ctx) noexcept;

}  // namespace mavelin::audio
