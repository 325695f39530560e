#pragma once
// The bytes between a radio station's connection and its decoder: a bounded first-in
// first-out queue with a closed flag. The connection's reader appends (and is held back
// while 2 MiB are queued, which throttles a server that sends faster than real time);
// the decoder takes. One mutex guards both; waits release it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audio/byte_reader.hpp"

namespace mavelin::audio {

class RadioStreamBuffer {
public:
    static constexpr std::size_t kLimit = 2u << 20;   // appends wait while this much is queued
    static constexpr std::size_t kChunk = 16u << 10;  // the most one append takes
    static constexpr std::chrono::seconds kReadWait{15};

    // Appends up to kChunk bytes (more are split). Waits in steps of at most 200 ms while
    // the queue is full; false when the buffer is (or becomes) closed, nothing appended then.
    bool write(std::span<const std::uint8_t> bytes);
    // Moves up to out.size() bytes out; waits up to `wait` for the first. 0 at the end
    // (closed and drained). Throws mavelin::Error "Sender liefert keine Daten" when
    // nothing arrived in time.
    std::size_t read(std::span<std::uint8_t> out, std::chrono::milliseconds wait = kReadWait);
    std::size_t len() const;
    // Sets closed (never cleared) and wakes every waiter; queued bytes stay readable.
    void close();
    bool is_closed() const;

private:
    bool append_locked(std::span<const std::uint8_t> bytes);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::vector<std::uint8_t>> chunks_;
    std::size_t front_offset_ = 0;  // bytes of chunks_.front() already taken
    std::size_t queued_ = 0;
    bool closed_ = false;
};

// The decoder's byte source over one buffer: front to back, no length; the only seek it
// answers is the one to where it already is. Every other seek throws mavelin::Error
// "Live-Stream".
class RadioReader final : public ByteReader {
public:
    explicit RadioReader(std::shared_ptr<RadioStreamBuffer> buffer) noexcept : buffer_(std::move(buffer)) {}
    std::size_t read(std::span<std::uint8_t> out) override;
    bool seek(std::uint64_t offset) override;
    std::optional<std::uint64_t> size() const noexcept override { return std::nullopt; }
    std::uint64_t position() const noexcept override { return delivered_; }

private:
    std::shared_ptr<RadioStreamBuffer> buffer_;
    std::uint64_t delivered_ = 0;
};

}  // namespace mavelin::audio
