/*
 * Carries a station's bytes from the connection thread to the decoder as a queue of copied chunks,
 * with queued_ counting those not yet taken. Both sides wait on one condition variable, so
 * appending, taking and closing all notify it and each wait tests its condition again. After a
 * close, writes fail while reads drain what is left.
 */
#include "audio/radio_stream_buffer.hpp"

#include <algorithm>
#include <cstring>

#include "core/error.hpp"

namespace mavelin::audio {

bool RadioStreamBuffer::append_locked(std::span<const std::uint8_t> bytes) {
    chunks_.emplace_back(bytes.begin(), bytes.end());
    queued_ += bytes.size();
    cv_.notify_all();
    return true;
}

bool RadioStreamBuffer::write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // The limit is tested before a piece goes in, so the queue can pass it: at 2,097,151 bytes
        // a 16,384-byte piece still fits, giving 2,113,535.
        const auto piece = bytes.first(std::min(bytes.size(), kChunk));
        std::unique_lock lock(mutex_);
        while (queued_ >= kLimit && !closed_) cv_.wait_for(lock, std::chrono::milliseconds(200));
        if (closed_) return false;
        append_locked(piece);
        bytes = bytes.subspan(piece.size());
    }
    return true;
}

std::size_t RadioStreamBuffer::read(std::span<std::uint8_t> out, std::chrono::milliseconds wait) {
    if (out.empty()) return 0;
    // Fixed once, so repeated wakes can't lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mutex_);
    while (queued_ == 0) {
        if (closed_) return 0;
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && queued_ == 0 && !closed_)
            throw Error("Sender liefert keine Daten");
    }
    std::size_t done = 0;
    while (done < out.size() && !chunks_.empty()) {
        auto& front = chunks_.front();
        const std::size_t n = std::min(out.size() - done, front.size() - front_offset_);
        std::memcpy(out.data() + done, front.data() + front_offset_, n);
        done += n;
        front_offset_ += n;
        // With a 10-byte front chunk, a 6-byte read leaves the offset at 6; the next takes 4,
        // drops the chunk and goes on into the following one.
        if (front_offset_ == front.size()) {
            chunks_.pop_front();
            front_offset_ = 0;
        }
    }
    queued_ -= done;
    cv_.notify_all();  // the writer may be waiting for room
    return done;
}

std::size_t RadioStreamBuffer::len() const {
    std::lock_guard lock(mutex_);
    return queued_;
}

void RadioStreamBuffer::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
}

bool RadioStreamBuffer::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool RadioReader::seek(std::uint64_t offset) {
    if (offset != delivered_) throw Error("Live-Stream");
    return true;
}

std::size_t RadioReader::read(std::span<std::uint8_t> out) {
    const std::size_t n = buffer_->read(out);
    delivered_ += n;
    return n;
}

}  // namespace mavelin::audio
