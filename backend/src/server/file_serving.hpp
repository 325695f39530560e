#pragma once
// Serving a registered file to a network player: the file itself with byte ranges, or
// decoded on the fly to 16-bit PCM WAV. Bodies are read as the peer takes them, through
// one fixed buffer per answer; nothing is loaded whole or decoded ahead of the peer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/regular_file.hpp"
#include "http/server.hpp"

namespace mavelin::server {

struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
    bool operator==(const ByteRange&) const = default;
};

// One "bytes=a-b" range (the prefix optional, blanks around it ignored; "b" may be left
// out), or the suffix "bytes=-n" (the last n bytes, the whole file when it is shorter). An
// end at or past the file is clipped to its last byte. A list of ranges gives nullopt: the
// whole file is answered (200), as a server may. Fails with "malformed Range",
// "bad start", "bad end" or "range a-b out of bounds (file n)" ("range -n …" for a suffix)
// when nothing of the file is asked for.
Result<std::optional<ByteRange>> parse_range_header(std::string_view value, std::uint64_t size);

// The MIME type by the path's lower-cased extension; application/octet-stream otherwise.
std::string_view content_type_for_path(const std::filesystem::path& path) noexcept;

// The 44-byte header of a 16-bit PCM WAV stream. With `data_bytes` its RIFF and data sizes
// are written; without, both are left open (0xFFFFFFFF).
std::string wav_stream_header(std::uint16_t channels, std::uint32_t sample_rate,
                              std::optional<std::uint32_t> data_bytes = std::nullopt);
// The data size of `duration` as 16-bit PCM, whole frames; none when the length is unknown
// or its size does not fit a WAV header's 32-bit fields.
std::optional<std::uint32_t> wav_data_bytes(std::optional<std::chrono::nanoseconds> duration, std::uint16_t channels,
                                            std::uint32_t sample_rate) noexcept;

// Answers `request` with the file or the part its Range header asks for (206 with
// Content-Range; a Range that cannot be served gets 416 with "bytes */<size>"), with an
// ETag of the file's inode, size and modification time and that time as Last-Modified.
// HEAD gets the headers only. Only a regular file is served (checked on the opened
// descriptor). A GET or HEAD whose If-None-Match or If-Modified-Since finds its copy
// current gets 304; a Range under an If-Range that names neither that ETag nor that date
// gets the whole file (200).
// Fails with "open <path>: <error>" ("not a regular file" for a device, a FIFO or a
// folder) before any answer is written; `done` receives the write's outcome ("" or the
// error text). A `disposition`, when given, goes out as the Content-Disposition header.
// A DLNA renderer's transferMode.dlna.org is named back to it and its
// getcontentFeatures.dlna.org answered, here and on the WAV stream below.
Result<void> serve_file_range(const http::Request& request, const http::Exchange& exchange,
                              const std::filesystem::path& path, http::WriteDone done = {},
                              std::string_view disposition = {});
// As above, from a file already opened (and checked) by the caller; `name` gives the type.
void serve_file_range(const http::Request& request, const http::Exchange& exchange, RegularFile file,
                      const std::filesystem::path& name, http::WriteDone done = {}, std::string_view disposition = {});

// The highest sample rate a transcoded stream goes out at, and the rate a file's goes out
// at: its own up to that, else 44.1 or 48 kHz by its family (88.2 kHz gives 44.1).
inline constexpr std::uint32_t kMaxWavStreamRate = 48000;
std::uint32_t wav_stream_rate(std::uint32_t file_rate) noexcept;

// Answers with a WAV stream of the decoded file at wav_stream_rate of its own, in stereo
// where the file has more channels, when the path still leads to the file `expected`
// names, before and after the decoder opened it.
// With the track's length known the stream has its length and byte ranges as a file has
// (206, or 416 as above; a range is decoded from the time it stands for, the whole stream
// when the decoder cannot seek or under an If-Range, as the stream has no ETag to match, and a decoder that ends early is made up with silence);
// without, it is chunked and open-ended, and a Range is not answered.
// Throws FileOpenError when it does not; fails with "decode: <error>" before any answer is
// written.
Result<void> serve_wav_transcode(const http::Request& request, const http::Exchange& exchange,
                                 const std::filesystem::path& path, const FileIdentity& expected,
                                 http::WriteDone done = {});

}  // namespace mavelin::server
