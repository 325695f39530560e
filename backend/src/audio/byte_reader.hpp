#pragma once
// The byte readers under the built-in decoders: an open file, bytes in memory, or a
// front-to-back stream. All reach FFmpeg through ffmpeg::IoContext.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/ffmpeg/file_input.hpp"
#include "lib/ffmpeg/io_context.hpp"

namespace mavelin::audio {

using ByteReader = ffmpeg::Input;

// A local regular file read with pread; seekable, its size taken at open (a device, a FIFO
// or a folder is refused with "not a regular file").
using FileReader = ffmpeg::FileInput;

// A cursor over bytes it owns.
class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}
    std::size_t read(std::span<std::uint8_t> out) override;
    bool seek(std::uint64_t offset) override;
    std::optional<std::uint64_t> size() const noexcept override { return bytes_.size(); }
    std::uint64_t position() const noexcept override { return pos_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t pos_ = 0;
};

// A stream that can only be read front to back (a paired device's transfer); no
// seeking and no known size, whatever length the other side announces.
class StreamReader final : public ByteReader {
public:
    // `pull` fills the span and returns the bytes read, 0 at the end; it throws on failure.
    explicit StreamReader(std::function<std::size_t(std::span<std::uint8_t>)> pull) noexcept
        : pull_(std::move(pull)) {}
    std::size_t read(std::span<std::uint8_t> out) override;
    bool seek(std::uint64_t offset) override { return offset == pos_; }
    std::optional<std::uint64_t> size() const noexcept override { return std::nullopt; }
    std::uint64_t position() const noexcept override { return pos_; }

private:
    std::function<std::size_t(std::span<std::uint8_t>)> pull_;
    std::uint64_t pos_ = 0;
};

}  // namespace mavelin::audio
