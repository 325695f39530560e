#pragma once
// A local regular file as the demuxer's input, read with pread. Only a regular file is
// opened (core/regular_file.hpp): a device or a FIFO behind the name is refused before a
// byte is read.
#include <cstdint>
#include <span>
#include <string>

#include "lib/ffmpeg/io_context.hpp"

namespace mavelin::ffmpeg {

// Seekable, its size taken at open.
class FileInput final : public Input {
public:
    // Throws mavelin::Error with the system's message when the file cannot be opened, or
    // "not a regular file".
    explicit FileInput(const std::string& path);
    ~FileInput() override;
    FileInput(const FileInput&) = delete;
    FileInput& operator=(const FileInput&) = delete;

    std::size_t read(std::span<std::uint8_t> out) override;
    // Reads at an absolute offset without moving the position; fewer bytes at the end.
    // Throws mavelin::Error.
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out);
    bool seek(std::uint64_t offset) override;
    std::optional<std::uint64_t> size() const noexcept override { return size_; }
    std::uint64_t position() const noexcept override { return pos_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t pos_ = 0;
};

}  // namespace mavelin::ffmpeg
