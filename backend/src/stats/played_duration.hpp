#pragma once
// The seconds a play end reports, made fit for the counters before they reach them.
namespace mavelin::stats {

// A track is rarely heard more than twice through in one session (seeking back); a value
// beyond that is a broken timer, not listening.
inline constexpr double kMaxPlaysPerSession = 2.0;

// Negative or non-finite seconds count as 0; with a known length (`total` finite and above
// 0), more than kMaxPlaysPerSession × total counts as the length itself.
double clamp_played_duration(double played, double total) noexcept;

}  // namespace mavelin::stats
