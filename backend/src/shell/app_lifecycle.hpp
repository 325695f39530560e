#pragma once
// The application-event rows of the statistics store that bracket each run: "start" is
// written by the setup before the store reaches any command, "stop" on the exit request.
#include <chrono>
#include <memory>

#include "ipc/app_handle.hpp"

namespace mavelin::stats {
class StatsDatabase;
}

namespace mavelin::shell {

class ExitFlag;

// Writes one app_focus_events row of `event_type` at the current UTC time when a
// statistics store is registered. A poisoned lock or a failed insert is dropped silently.
void record_app_event(App& app, const char* event_type) noexcept;
void record_app_event(stats::StatsDatabase& db, const char* event_type) noexcept;

// The exit request's handler: raises the ExitFlag (when registered), stops the background
// build of the statistics indexes (when one runs), closes the play session still open
// with the time played so far, records "stop" and checkpoints the stores. It never
// prevents the exit.
void on_exit_requested(App& app) noexcept;

// How often the position is noted while a track plays.
inline constexpr std::chrono::seconds kPlayNoteEvery{5};

// The thread body that keeps the engine's position in the track it plays as the open
// session's last known one, every kPlayNoteEvery until the flag is set, so that a crash
// does not lose what was heard; each note adds at most the time since the note before. It
// notes where the track stood as it stopped sounding (a pause): the exit closes a paused
// play at that note. A track played again further on than where it stopped is noted where
// it resumed, so that the way of a seek while paused is not counted as heard; what it saw
// last is kept for the exit, which may come before it has seen the resume. A thread of
// its own: the note waits for the statistics lock, which an export of the store or a long
// read holds for seconds, and the player's events must not wait with it.
void note_play_positions(App& app, const std::shared_ptr<ExitFlag>& exit_flag) noexcept;

// Each registered store's write-ahead log copied into its file and emptied; a store that
// is busy or poisoned is left as it is.
void checkpoint_stores(App& app) noexcept;

}  // namespace mavelin::shell
