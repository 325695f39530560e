#pragma once
// A custom AVIOContext over any byte input, so files, memory and network streams all
// reach the demuxer through the same reader.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

struct AVIOContext;

namespace mavelin::ffmpeg {

// A source of bytes read front to back, perhaps with seeking. Called only from the
// thread that drives the demuxer.
class Input {
public:
    virtual ~Input() = default;
    // Reads up to out.size() bytes; 0 means the end. Throws on a read failure.
    virtual std::size_t read(std::span<std::uint8_t> out) = 0;
    // Moves to an absolute offset; false (or an exception, its text the input's own) when
    // the input cannot seek there. Either way FFmpeg hears "not supported".
    virtual bool seek(std::uint64_t offset) = 0;
    // Total length when known.
    virtual std::optional<std::uint64_t> size() const noexcept = 0;
    virtual std::uint64_t position() const noexcept = 0;
};

class IoContext {
public:
    // Owns `input`; `buffer_size` is the read buffer FFmpeg fills from it.
    IoContext(std::unique_ptr<Input> input, std::size_t buffer_size);
    ~IoContext();
    IoContext(const IoContext&) = delete;
    IoContext& operator=(const IoContext&) = delete;

    AVIOContext* get() const noexcept { return ctx_; }
    Input& input() noexcept { return *input_; }
    // Back to the first byte, its end or failure forgotten, for a second reader of the same
    // input (what is still buffered is not read again). Throws Error when the input
    // cannot seek there.
    void rewind();
    // While set, the input delivers at most this many more bytes, then reads as its end.
    void set_read_budget(std::optional<std::uint64_t> bytes) noexcept { budget_ = bytes; }
    // The text of the last read the input failed since the previous call, and forgets it.
    // FFmpeg hears only "end" or "I/O error" and most demuxers report both as the end of
    // the stream, so this is how a reader tells a cut-off input from one read through.
    std::optional<std::string> take_read_failure() noexcept { return std::exchange(failure_, std::nullopt); }
    // FFmpeg's reading stands at an end or failure it met and asks the input for nothing more
    // until it is moved (a seek reads afresh).
    bool stopped() const noexcept;

private:
    void keep_failure(const char* text) noexcept;
    static int read_cb(void* opaque, std::uint8_t* buf, int size) noexcept;
    static std::int64_t seek_cb(void* opaque, std::int64_t offset, int whence) noexcept;

    std::unique_ptr<Input> input_;
    AVIOContext* ctx_ = nullptr;
    std::optional<std::uint64_t> budget_;
    std::optional<std::string> failure_;
};

}  // namespace mavelin::ffmpeg
