#include "audio/sink.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/equaliser.hpp"
#include "audio/gain_glide.hpp"
#include "audio/channel_map.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "lib/soxr/resampler.hpp"

namespace mavelin::audio {

std::uint64_t clamped_count(double value, std::uint64_t limit) noexcept {
    if (!(value > 0)) return 0;  // NaN and negatives
    const double l = static_cast<double>(limit);
    if (value >= l) return limit;
    return static_cast<std::uint64_t>(value);
}

namespace {
constexpr std::size_t kChunkFrames = 1024;
}  // namespace

// One source on its way to the output: read, volume, channel mapping, soft clip and,
// when the rates differ, resampling. Owned by the mixer thread.
class SourcePlayer {
public:
    // `resampler` is the previous source's, handed over when the rates match, so that two
    // tracks of one rate pass through one continuous resampler (no edge at the join).
    SourcePlayer(std::unique_ptr<PcmSource> src, OutputFormat fmt, float speed, CutShortCheck cut_short,
                 double starts_at, soxr::Resampler resampler = {})
        : src_(std::move(src)), in_ch_(std::max<std::uint16_t>(1, src_->channels())), fmt_(fmt),
          map_(in_ch_, fmt.channels), cut_short_(std::move(cut_short)), read_from_(starts_at) {
        // Read about 5 ms at a time so that a volume change is heard within that span.
        chunk_ = std::clamp<std::size_t>(src_->sample_rate() / 200, 1, kChunkFrames);
        in_.resize(chunk_ * in_ch_);
        mapped_.resize(kChunkFrames * fmt_.channels);
        resampled_.resize(kChunkFrames * fmt_.channels);
        if (resampler) {
            soxr_ = std::move(resampler);
            rate_ = input_rate(speed);
        } else {
            setup_resampler(speed);
        }
    }

    PcmSource& source() noexcept { return *src_; }
    bool ended() const noexcept { return ended_; }
    // What the source threw as it ended (a read that failed); none after an ordinary end.
    std::optional<std::string> take_fault() noexcept { return std::move(fault_); }
    bool faulted() const noexcept { return fault_.has_value(); }
    // Whether the source, having run out, was cut short under it (see CutShortCheck); asked
    // once, on the first call after it ran out.
    bool cut_short() noexcept {
        if (!cut_short_verdict_) {
            const double rate = std::max<std::uint32_t>(1, src_->sample_rate());
            const double at = read_from_ + static_cast<double>(frames_read_) / rate;
            try {
                cut_short_verdict_ = cut_short_ && cut_short_(at);
            } catch (...) {
                cut_short_verdict_ = false;
            }
        }
        return *cut_short_verdict_;
    }
    // The source has given its last sample and the resampler still holds a tail: either
    // hand the resampler to the next source or flush it.
    bool drained() const noexcept { return static_cast<bool>(soxr_) && input_done_ && pending_ == 0 && !flushing_ && !ended_; }
    double rate() const noexcept { return rate_; }
    void flush() noexcept { flushing_ = true; }
    soxr::Resampler take_resampler() noexcept {
        ended_ = true;
        return std::move(soxr_);
    }

    double input_rate(float speed) const noexcept {
        return std::max(1.0, static_cast<double>(src_->sample_rate()) * std::max(0.01f, speed));
    }

    void setup_resampler(float speed) {
        soxr_ = {};
        rate_ = input_rate(speed);
        pending_ = 0;
        pending_pos_ = 0;
        input_done_ = false;
        if (std::fabs(rate_ - fmt_.sample_rate) < 0.5) return;
        try {
            soxr_ = soxr::Resampler(rate_, fmt_.sample_rate, fmt_.channels);
        } catch (const soxr::Error& e) {
            log::error("[Audio] resampler: {}", e.what());
        }
    }

    // After a seek to `at` seconds of the source: forget what was read ahead.
    void reset(double at) noexcept {
        read_from_ = at;
        frames_read_ = 0;
        cut_short_verdict_.reset();
        pending_ = pending_pos_ = 0;
        input_done_ = false;
        flushing_ = false;
        ended_ = false;
        soxr_.clear();
    }

    // Adds up to `frames` output frames into `out`; returns the frames produced (fewer
    // at the end of the source, or when drained() asks for a decision).
    std::size_t mix(float* out, std::size_t frames, float volume) noexcept {
        std::size_t done = 0;
        while (done < frames && !ended_) {
            if (pending_ == 0 && !input_done_) fill(volume);
            if (!soxr_) {
                if (pending_ == 0) {
                    ended_ = input_done_;
                    if (ended_) break;
                    continue;
                }
                const std::size_t n = std::min(frames - done, pending_);
                for (std::size_t i = 0; i < n * fmt_.channels; ++i)
                    out[done * fmt_.channels + i] += mapped_[pending_pos_ * fmt_.channels + i];
                pending_ -= n;
                pending_pos_ += n;
                done += n;
                continue;
            }
            if (drained()) break;
            const std::size_t want = std::min(frames - done, kChunkFrames);
            const float* in = pending_ ? mapped_.data() + pending_pos_ * fmt_.channels : nullptr;
            const auto [idone, odone] = soxr_.process(in, pending_, resampled_.data(), want);
            pending_ -= idone;
            pending_pos_ += idone;
            // The resampler rings at every steep edge (a loud master, a square wave), up to a
            // quarter past its input's peak: clipped before it, those peaks reached the device
            // over full scale and were cut off there.
            clip(resampled_.data(), odone * fmt_.channels);
            for (std::size_t i = 0; i < odone * fmt_.channels; ++i) out[done * fmt_.channels + i] += resampled_[i];
            done += odone;
            if (!in && odone == 0) ended_ = true;  // flushed
        }
        return done;
    }

private:
    // Reads one chunk, applies the volume, maps it to the output layout and soft-clips it.
    void fill(float volume) noexcept {
        std::size_t got = 0;
        try {
            got = src_->read(std::span<float>(in_.data(), chunk_ * in_ch_));
        } catch (const std::exception& e) {
            log::error("[Audio] decode error: {}", e.what());
            try {
                fault_ = e.what();
            } catch (...) {
                fault_ = std::nullopt;
            }
            got = 0;
        }
        const std::size_t frames = got / in_ch_;
        if (frames == 0) {
            input_done_ = true;
            return;
        }
        frames_read_ += frames;
        apply_volume(frames, volume);
        std::fill(mapped_.begin(), mapped_.begin() + static_cast<std::ptrdiff_t>(frames * fmt_.channels), 0.0f);
        map_.add(in_.data(), mapped_.data(), frames);
        // Clipped after the mapping, as a fold-down adds channels together; with a resampler
        // only after it (see mix).
        if (!soxr_) clip(mapped_.data(), frames * fmt_.channels);
        pending_ = frames;
        pending_pos_ = 0;
    }

    static void clip(float* s, std::size_t n) noexcept {
        bool clipped = false;
        for (std::size_t i = 0; i < n; ++i) {
            clipped |= std::fabs(s[i]) > 1.0f;
            s[i] = soft_clip(s[i]);
        }
        if (clipped) eq_clip_count().fetch_add(1, std::memory_order_relaxed);
    }

    // A new volume is reached across the chunk (about 5 ms), not at its first sample, on
    // every move of the volume slider, a mute or a ReplayGain change. A source starts at
    // its volume at once.
    void apply_volume(std::size_t frames, float volume) noexcept {
        const float from = volume_known_ ? last_volume_ : volume;
        last_volume_ = volume;
        volume_known_ = true;
        const std::span<float> chunk(in_.data(), frames * in_ch_);
        for (std::size_t c = 0; c < in_ch_; ++c) glide_gain(chunk, in_ch_, c, from, volume);
    }

    std::unique_ptr<PcmSource> src_;
    std::uint16_t in_ch_;
    float last_volume_ = 1.0f;  // the gain the last chunk ended at
    bool volume_known_ = false;
    OutputFormat fmt_;
    ChannelMap map_;
    std::size_t chunk_ = kChunkFrames;
    std::vector<float> in_, mapped_, resampled_;
    std::size_t pending_ = 0, pending_pos_ = 0;  // frames of mapped_ not yet used
    bool input_done_ = false;
    bool flushing_ = false;
    bool ended_ = false;
    std::optional<std::string> fault_;
    CutShortCheck cut_short_;
    std::optional<bool> cut_short_verdict_;
    double read_from_ = 0;           // seconds of the source where the reading began, or last sought
    std::uint64_t frames_read_ = 0;  // since then
    double rate_ = 0;
    soxr::Resampler soxr_;
};

Sink::Sink() = default;
Sink::~Sink() = default;

std::uint64_t Sink::append(std::unique_ptr<PcmSource> source, std::optional<float> gain, CutShortCheck cut_short,
                           double starts_at) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(Queued{std::move(source), gain, std::move(cut_short), starts_at});
        unfinished_.fetch_add(1, std::memory_order_release);
        number = ++appended_count_;
    }
    if (appended_) appended_();
    return number;
}

bool Sink::set_queued_gain(std::uint64_t number, float gain) {
    std::lock_guard lock(queue_mutex_);
    // Taking a source off the queue counts it under this lock: the front is number taken + 1.
    const std::uint64_t taken = taken_.load(std::memory_order_acquire);
    if (number <= taken || number - taken > queue_.size()) return false;
    auto& q = queue_[static_cast<std::size_t>(number - taken - 1)];
    if (!q.gain) return false;
    q.gain = gain;
    return true;
}

bool Sink::withdraw(std::uint64_t number) {
    std::unique_ptr<PcmSource> dropped;  // closed outside the lock
    {
        std::lock_guard lock(queue_mutex_);
        const std::uint64_t taken = taken_.load(std::memory_order_acquire);
        if (queue_.empty() || number <= taken || number != appended_count_) return false;
        dropped = std::move(queue_.back().source);
        queue_.pop_back();
        --appended_count_;
        unfinished_.fetch_sub(1, std::memory_order_acq_rel);
    }
    return true;
}

Sink::Queued Sink::pop_front_locked() {
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    taken_.fetch_add(1, std::memory_order_release);
    return q;
}

void Sink::try_seek(double seconds, std::chrono::milliseconds timeout) {
    // Nothing to seek: the answer needs no mixer pass (an idle output may not be pulling).
    if (len() == 0) throw Error("no source to seek");
    auto req = std::make_shared<SeekRequest>();
    req->seconds = seconds;
    auto fut = req->done.get_future();
    {
        std::lock_guard lock(seek_mutex_);
        seek_ = req;
    }
    if (fut.wait_for(timeout) != std::future_status::ready) {
        std::lock_guard lock(seek_mutex_);
        if (seek_ == req) seek_.reset();  // never taken: withdraw it
        throw Error("seek timed out");
    }
    fut.get();
}

void Sink::finish_current() noexcept {
    if (current_) {
        {
            std::lock_guard lock(fault_mutex_);
            last_fault_ = current_->take_fault();
        }
        current_.reset();
        unfinished_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void Sink::drop_queued() noexcept {
    std::deque<Queued> dropped;  // closed outside the lock
    {
        std::lock_guard lock(queue_mutex_);
        dropped.swap(queue_);
        unfinished_.fetch_sub(dropped.size(), std::memory_order_acq_rel);
    }
}

void Sink::refresh() noexcept {
    if (stopped()) return;
    for (int n = pending_skips_.exchange(0, std::memory_order_relaxed); n > 0; --n) {
        if (current_) {
            finish_current();
        } else {
            std::unique_ptr<PcmSource> dropped;
            {
                std::lock_guard lock(queue_mutex_);
                if (queue_.empty()) break;
                dropped = pop_front_locked().source;
            }
            unfinished_.fetch_sub(1, std::memory_order_acq_rel);
        }
    }
    applied_volume_ = volume_.load(std::memory_order_relaxed);
    applied_paused_ = paused_.load(std::memory_order_relaxed);
    const float speed = speed_.load(std::memory_order_relaxed);
    if (speed != applied_speed_) {
        applied_speed_ = speed;
        if (current_) {
            try {
                current_->setup_resampler(speed);
            } catch (...) {
            }
        }
    }
    std::shared_ptr<SeekRequest> req;
    {
        std::lock_guard lock(seek_mutex_);
        req = std::move(seek_);
        seek_.reset();
    }
    if (req) {
        try {
            if (!current_) throw Error("no source to seek");
            current_->source().seek(req->seconds * applied_speed_);
            current_->reset(req->seconds * applied_speed_);
            req->done.set_value();
        } catch (...) {
            req->done.set_exception(std::current_exception());
        }
    }
}

bool Sink::queue_ends_with_current() noexcept {
    if (current_->faulted()) return true;
    {
        std::lock_guard lock(queue_mutex_);
        if (queue_.empty()) return false;
    }
    // Outside the lock: the check may look at the file, and the engine appends under it.
    return current_->cut_short();
}

void Sink::hand_over(OutputFormat fmt) noexcept {
    Queued next;
    // A source that failed or was cut short hands nothing on: its tail is flushed and the
    // queue ends with it.
    if (!queue_ends_with_current()) {
        std::lock_guard lock(queue_mutex_);
        if (!queue_.empty() && current_->rate() == static_cast<double>(queue_.front().source->sample_rate()) *
                                                        std::max(0.01f, applied_speed_))
            next = pop_front_locked();
    }
    if (!next.source) {
        current_->flush();
        return;
    }
    if (next.gain) {
        applied_volume_ = *next.gain;
        volume_.store(*next.gain, std::memory_order_relaxed);
    }
    try {
        auto player = std::make_unique<SourcePlayer>(std::move(next.source), fmt, applied_speed_,
                                                     std::move(next.cut_short), next.starts_at,
                                                     current_->take_resampler());
        finish_current();
        current_ = std::move(player);
    } catch (...) {
        finish_current();
        unfinished_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void Sink::mix_into(std::span<float> out, OutputFormat fmt) noexcept {
    const std::size_t frames = out.size() / fmt.channels;
    const std::int64_t period = std::max<std::int64_t>(1, fmt.sample_rate / 200);  // 5 ms
    std::size_t done = 0;
    while (done < frames) {
        if (stopped()) {
            if (!finished_) {
                finish_current();
                drop_queued();
                finished_ = true;
            }
            return;
        }
        if (!current_) {
            Queued next;
            {
                std::lock_guard lock(queue_mutex_);
                if (!queue_.empty()) next = pop_front_locked();
            }
            if (next.source) {
                if (next.gain) {
                    applied_volume_ = *next.gain;
                    volume_.store(*next.gain, std::memory_order_relaxed);
                }
                try {
                    current_ = std::make_unique<SourcePlayer>(std::move(next.source), fmt, applied_speed_,
                                                              std::move(next.cut_short), next.starts_at);
                } catch (...) {
                    unfinished_.fetch_sub(1, std::memory_order_acq_rel);
                    continue;
                }
            }
        }
        if (refresh_countdown_ <= 0) {
            refresh();
            refresh_countdown_ = period;
            continue;  // a skip or stop may have changed what plays
        }
        const std::size_t step = std::min<std::size_t>(frames - done, static_cast<std::size_t>(refresh_countdown_));
        if (applied_paused_ || !current_) {
            // Silence, while the controls keep being taken over.
            done += step;
            refresh_countdown_ -= static_cast<std::int64_t>(step);
            continue;
        }
        const std::size_t got = current_->mix(out.data() + done * fmt.channels, step, applied_volume_);
        played_rate_.store(fmt.sample_rate, std::memory_order_relaxed);
        played_frames_.fetch_add(got, std::memory_order_relaxed);
        done += got;
        refresh_countdown_ -= static_cast<std::int64_t>(got);
        if (current_->drained()) hand_over(fmt);
        if (current_->ended()) {
            // A source that failed or was cut short ends the queue: the next track began under
            // it as after one played to its end, which the engine could then no longer tell
            // apart. What follows a failure is the player's to choose.
            if (queue_ends_with_current()) drop_queued();
            finish_current();  // the next source continues in this same pass
        }
    }
}

}  // namespace mavelin::audio
