/*
 * Lists the playback devices ALSA announces and drives one of them. Opening a device negotiates
 * format, channel count, rate and buffer sizes, and keeps what the device settled on for the later
 * calls. Writing converts float samples to that format and hands them over without blocking.
 * Writing, asking for room and waiting share one recovery step, which either leaves the stream
 * usable again or throws.
 */
#include "lib/alsa/pcm.hpp"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace mavelin::alsa {

namespace {

void quiet(const char*, int, const char*, int, const char*, ...) {}

// ALSA prints every configuration lookup that fails; the caller gets the code instead.
void silence_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&quiet); });
}

// Takes a long because frame-count results, which carry negative error codes, are wider than the
// int that snd_strerror expects.
std::string text(long code) { return snd_strerror(static_cast<int>(code)); }

struct Hints {
    void** list = nullptr;
    ~Hints() {
        if (list) snd_device_name_free_hint(list);
    }
};

// The library allocates each hint string with malloc and leaves freeing it to the caller; a
// missing hint is null, which free accepts.
struct HintText {
    char* s;
    ~HintText() { std::free(s); }
};

}  // namespace

std::vector<std::string> playback_pcm_names() {
    silence_library_log();
    Hints hints;
    if (int r = snd_device_name_hint(-1, "pcm", &hints.list); r < 0) throw Error(text(r));
    std::vector<std::string> out;
    for (void** h = hints.list; *h; ++h) {
        HintText name{snd_device_name_get_hint(*h, "NAME")};
        HintText io{snd_device_name_get_hint(*h, "IOID")};
        if (!name.s) continue;
        // A hint without an IOID serves both directions, so only an explicit "Input" is left out.
        if (io.s && std::string_view(io.s) == "Input") continue;
        out.emplace_back(name.s);
    }
    return out;
}

Result<std::unique_ptr<Pcm>> Pcm::open(const std::string& name, unsigned rate, unsigned channels,
                                       unsigned latency_us) {
    silence_library_log();
    std::unique_ptr<Pcm> p(new Pcm());
    if (int r = snd_pcm_open(&p->pcm_, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); r < 0) {
        // Null tells the destructor that there is nothing to drop or close.
        p->pcm_ = nullptr;
        return fail(text(r));
    }
    snd_pcm_t* pcm = p->pcm_;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    // From here each step runs only while r is not negative, so the first error code survives to
    // the single failure exit below.
    int r = snd_pcm_hw_params_any(pcm, hw);
    // ALSA's own converters where the device has them; a hardware device takes only its
    // own formats, rates and channel counts.
    if (r >= 0) r = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1);
    if (r >= 0) r = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
    if (r >= 0) {
        constexpr std::pair<snd_pcm_format_t, Format> kFormats[] = {
            {SND_PCM_FORMAT_FLOAT_LE, Format::f32}, {SND_PCM_FORMAT_S32_LE, Format::s32},
            {SND_PCM_FORMAT_S16_LE, Format::s16}};
        // Stands as the result if the device accepts none of the formats. They are tried in order,
        // float first because it needs no conversion.
        r = -EINVAL;
        for (auto [alsa_format, ours] : kFormats) {
            if (snd_pcm_hw_params_test_format(pcm, hw, alsa_format) != 0) continue;
            r = snd_pcm_hw_params_set_format(pcm, hw, alsa_format);
            p->format_ = ours;
            break;
        }
    }
    // The "near" calls overwrite their argument with the value chosen, so copies are passed and
    // later stored.
    unsigned ch = channels;
    if (r >= 0) r = snd_pcm_hw_params_set_channels_near(pcm, hw, &ch);
    unsigned rt = rate;
    if (r >= 0) r = snd_pcm_hw_params_set_rate_near(pcm, hw, &rt, nullptr);
    // Asks for four periods per buffer: a latency of 100000 µs gives periods of 25000 µs.
    unsigned buffer_us = latency_us, period_us = latency_us / 4;
    if (r >= 0) r = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, nullptr);
    if (r >= 0) r = snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, nullptr);
    if (r >= 0) r = snd_pcm_hw_params(pcm, hw);
    snd_pcm_uframes_t buffer = 0, period = 0;
    if (r >= 0) r = snd_pcm_get_params(pcm, &buffer, &period);
    if (r >= 0) {
        // Keeps the division for the start threshold below from dividing by zero. That division
        // rounds down: a buffer of 1000 with periods of 300 starts at 900.
        if (period == 0) period = buffer;
        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        r = snd_pcm_sw_params_current(pcm, sw);
        // Starts once the buffer is filled with whole periods; wakes for each period of room.
        if (r >= 0) r = snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer / period * period);
        if (r >= 0) r = snd_pcm_sw_params_set_avail_min(pcm, sw, period);
        if (r >= 0) r = snd_pcm_sw_params(pcm, sw);
    }
    // A zero channel count or rate fails too, reported as EINVAL because r holds no error then.
    if (r < 0 || ch == 0 || rt == 0) {
        snd_pcm_close(pcm);
        p->pcm_ = nullptr;
        return fail(text(r < 0 ? r : -EINVAL));
    }
    p->rate_ = rt;
    p->channels_ = ch;
    p->buffer_frames_ = buffer;
    p->period_frames_ = period;
    return p;
}

Pcm::~Pcm() {
    if (!pcm_) return;
    // Discards frames not yet played instead of waiting for them to sound.
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
}

// EAGAIN only means "not now" and passes. If recovery fails, the text thrown is that of the
// original code.
void Pcm::recover_or_throw(long code) {
    if (code == -EAGAIN) return;
    if (snd_pcm_recover(pcm_, static_cast<int>(code), 1 /* silent */) < 0) throw Error(text(code));
}

const void* Pcm::in_device_format(const float* data, std::size_t frames) {
    const std::size_t n = frames * channels_;
    // Computes in double because float cannot hold 2147483647: it would round up to 2147483648 and
    // overflow the integer. For 16 bits, 1.5 is clamped to 1.0 and becomes 32767, and -1.0 becomes
    // -32767.
    auto scaled = [](float x, double full) { return std::clamp(static_cast<double>(x), -1.0, 1.0) * full; };
    switch (format_) {
    case Format::f32: return data;
    case Format::s32:
        converted32_.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            converted32_[i] = static_cast<std::int32_t>(std::lrint(scaled(data[i], 2147483647.0)));
        return converted32_.data();
    case Format::s16:
        converted16_.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            converted16_[i] = static_cast<std::int16_t>(std::lrint(scaled(data[i], 32767.0)));
        return converted16_.data();
    }
    return data;
}

std::size_t Pcm::write(const float* data, std::size_t frames) {
    const void* samples = in_device_format(data, frames);
    // The second attempt follows a successful recovery. If it fails and is recovered as well, the
    // result is 0, the same as for a full buffer.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, samples, frames);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (n == -EAGAIN) return 0;
        recover_or_throw(n);
    }
    return 0;
}

std::size_t Pcm::room() {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const snd_pcm_sframes_t n = snd_pcm_avail_update(pcm_);
        if (n >= 0) return static_cast<std::size_t>(n);
        recover_or_throw(n);
    }
    return 0;
}

void Pcm::wait(int timeout_ms) {
    const int r = snd_pcm_wait(pcm_, timeout_ms);
    if (r < 0) recover_or_throw(r);
}

}  // namespace mavelin::alsa
