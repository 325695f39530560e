#include "lib/alsa/pcm.hpp"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace mavelin::alsa {

namespace {

void quiet(const char*, int, const char*, int, const char*, ...) {}

// ALSA prints every configuration lookup that fails; the caller gets the code instead.
void silence_library_log() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&quiet); });
}

std::string text(long code) { return snd_strerror(static_cast<int>(code)); }

struct Hints {
    void** list = nullptr;
    ~Hints() {
        if (list) snd_device_name_free_hint(list);
    }
};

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
        if (io.s && std::string_view(io.s) == "Input") continue;
        out.emplace_back(name.s);
    }
    return out;
}

Result<std::unique_ptr<Pcm>> Pcm::open(const std::string& name, unsigned rate, unsigned channels,
                                       unsigned latency_us) {
    silence_library_log();
    std::unique_ptr<Pcm> p(new Pcm(channels));
    if (int r = snd_pcm_open(&p->pcm_, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); r < 0) {
        p->pcm_ = nullptr;
        return fail(text(r));
    }
    int r = snd_pcm_set_params(p->pcm_, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate,
                               1 /* resample */, latency_us);
    snd_pcm_uframes_t buffer = 0, period = 0;
    if (r >= 0) r = snd_pcm_get_params(p->pcm_, &buffer, &period);
    if (r < 0) {
        snd_pcm_close(p->pcm_);
        p->pcm_ = nullptr;
        return fail(text(r));
    }
    p->buffer_frames_ = buffer;
    p->period_frames_ = period ? period : buffer;
    return p;
}

Pcm::~Pcm() {
    if (!pcm_) return;
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
}

void Pcm::recover_or_throw(long code) {
    if (code == -EAGAIN) return;
    if (snd_pcm_recover(pcm_, static_cast<int>(code), 1 /* silent */) < 0) throw Error(text(code));
}

std::size_t Pcm::write(const float* data, std::size_t frames) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, frames);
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
