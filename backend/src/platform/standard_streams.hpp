#pragma once
// Descriptors 0, 1 and 2. A program started with one of them closed (a launcher that
// closes them, "2>&-" in a script) hands that number to the next file or socket it opens,
// and from then on every log line goes into that file: the data folder's lock, a queue
// file being rewritten, the connection to the display.
namespace mavelin::platform {

// Opens /dev/null in place of each of the three that is closed. Never throws; call it
// before anything opens a file or starts a thread.
void keep_standard_streams_open() noexcept;

}  // namespace mavelin::platform
