#pragma once
// The byte readers under the built-in decoders: an open file, bytes in memory, or a
// front-to-back stream. All reach FFmpeg through ffmpeg::IoContext.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/ffmpeg/io_context.hpp"

namespace mavelin::audio {

using ByteReader = ffmpeg::Input;

// A local file read with pread; seekable, its size taken at open.
class FileReader final : public ByteReader {
public:
    // Throws mavelin::Error with the system's message when the file cannot be opened.
    explicit FileReader(const std::string& path);
    ~FileReader() override;
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    std::size_t read(std::span<std::uint8_t> out) override;
    // Reads at an absolute offset without moving the position; fewer bytes at the end.
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out);
    bool seek(std::uint64_t offset) override;
    std::optional<std::uint64_t> size() const noexcept override { return size_; }
    std::uint64_t position() const noexcept override { return pos_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
};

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
