#include "audio/waveform.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include "core/atomic_file.hpp"
#include "core/os_error.hpp"
#include "core/panic_hook.hpp"
#include "core/private_files.hpp"
#include "lib/openssl/digest.hpp"
#include "lib/openssl/error.hpp"
#include "platform/folders.hpp"

namespace mavelin::audio {

namespace fs = std::filesystem;

namespace {

constexpr float kSilencePeak = 1.1920929e-7f;  // f32 epsilon

// Four running sums, so the additions do not wait on each other.
double sum_of_squares(const float* p, std::size_t n) noexcept {
    double a = 0, b = 0, c = 0, d = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const double x0 = p[i], x1 = p[i + 1], x2 = p[i + 2], x3 = p[i + 3];
        a += x0 * x0;
        b += x1 * x1;
        c += x2 * x2;
        d += x3 * x3;
    }
    for (; i < n; ++i) a += static_cast<double>(p[i]) * static_cast<double>(p[i]);
    return (a + b) + (c + d);
}

// A sample that is not a number or is infinite counts as silence. Squares of finite floats
// never overflow a double's sum, so only a run holding such a sample needs this pass.
double sum_of_finite_squares(const float* p, std::size_t n) noexcept {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(p[i])) sum += static_cast<double>(p[i]) * static_cast<double>(p[i]);
    return sum;
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::optional<Waveform> read_cache_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than wanted, so that a longer file is told apart from a full one.
    char buf[kWaveformPoints + 1];
    in.read(buf, sizeof buf);
    if (in.bad() || in.gcount() != static_cast<std::streamsize>(kWaveformPoints)) return std::nullopt;
    // Every outline written holds its loudest sixtieth at 255 and nothing below the floor
    // (a silent track: the floor throughout). Bytes of any other shape (a file zeroed by a
    // crash of the disk, another program's) are no outline, and would draw the track as
    // silence for as long as the file stays unchanged: it is outlined again instead.
    const auto* first = reinterpret_cast<const unsigned char*>(buf);
    const auto [low, high] = std::minmax_element(first, first + kWaveformPoints);
    const unsigned char floor_byte = quantise_waveform_value(kWaveformFloor);
    if (*low < floor_byte || (*high != 255 && *high != floor_byte)) return std::nullopt;
    Waveform w{};
    for (std::size_t i = 0; i < kWaveformPoints; ++i)
        w[i] = static_cast<float>(static_cast<unsigned char>(buf[i])) / 255.0f;
    return w;
}

void write_cache_file(const fs::path& dir, const fs::path& file, const Waveform& w) {
    std::error_code ec;
    create_private_folders(dir, ec);
    if (ec) return;
    std::string bytes(kWaveformPoints, '\0');
    for (std::size_t i = 0; i < kWaveformPoints; ++i) bytes[i] = static_cast<char>(quantise_waveform_value(w[i]));
    // Written under a temporary name, so a reader never sees a short file in its place.
    (void)write_file_atomically(file, bytes);
}

}  // namespace

std::uint8_t quantise_waveform_value(float v) noexcept {
    if (!(v > 0)) return 0;  // NaN too
    float r = std::round(v * 255.0f);
    return r >= 255.0f ? 255 : static_cast<std::uint8_t>(r);
}

Result<Waveform> waveform_from_windows(std::span<const float> windows) {
    const std::size_t n = windows.size();
    if (n == 0) return fail("empty signal");
    std::array<float, kWaveformPoints> buckets{};
    for (std::size_t k = 0; k < kWaveformPoints; ++k) {
        const std::size_t lo = k * n / kWaveformPoints;
        const std::size_t e = (k + 1) * n / kWaveformPoints;
        const std::size_t end = std::min(std::max(lo + 1, e), n);
        const std::size_t start = std::min(lo, end - 1);
        double sum = 0;
        for (std::size_t i = start; i < end; ++i) sum += windows[i];
        buckets[k] = static_cast<float>(sum / static_cast<double>(end - start));
    }
    float peak = 0;
    for (float b : buckets) peak = std::max(peak, b);
    Waveform out{};
    if (peak <= kSilencePeak) {
        out.fill(kWaveformFloor);
        return out;
    }
    for (std::size_t k = 0; k < kWaveformPoints; ++k) out[k] = std::clamp(buckets[k] / peak, kWaveformFloor, 1.0f);
    return out;
}

Result<Waveform> waveform_of(AudioSource& source) {
    // 50 ms of interleaved samples per window, in the unsigned 32-bit arithmetic the
    // cache's values were always computed with.
    const std::uint32_t rate = std::max<std::uint32_t>(source.sample_rate(), 1);
    const std::uint32_t channels = std::max<std::uint32_t>(source.channels(), 1);
    std::uint32_t w = rate * channels * 50u / 1000u;
    if (w < 2) w = 1;

    std::vector<float> windows;
    if (auto d = source.total_duration()) {
        const double secs = std::chrono::duration<double>(*d).count();
        if (secs > 0 && secs < 24 * 3600.0) windows.reserve(static_cast<std::size_t>(secs * 20.0) + 2);
    }
    double sum = 0;
    std::uint32_t filled = 0;
    std::vector<float> buf(16384);
    while (std::size_t got = source.read(buf)) {
        const float* p = buf.data();
        std::size_t left = got;
        while (left > 0) {
            const std::size_t take = std::min<std::size_t>(left, w - filled);
            const double squares = sum_of_squares(p, take);
            sum += std::isfinite(squares) ? squares : sum_of_finite_squares(p, take);
            filled += static_cast<std::uint32_t>(take);
            p += take;
            left -= take;
            if (filled == w) {
                windows.push_back(static_cast<float>(std::sqrt(sum / w)));
                sum = 0;
                filled = 0;
            }
        }
    }
    // An outline of the part before a read failed would show the track cut short.
    if (auto failed = source.failed_read_error()) return fail(std::move(*failed));
    if (filled > 0) windows.push_back(static_cast<float>(std::sqrt(sum / filled)));
    return waveform_from_windows(windows);
}

Result<Waveform> compute_waveform(std::string_view path) {
    if (path.starts_with("peer://")) return fail("no waveform for peer tracks");
    return contain_panics(
        [&]() -> Result<Waveform> {
            auto source = open_audio_source(path);
            if (!source.ok()) return fail(source.error());
            AudioSource s = std::move(source).value();
            return waveform_of(s);
        },
        PanicAnswer::EveryExceptionPanics);
}

std::optional<std::string> waveform_cache_name(std::string_view path) {
    struct stat st {};
    const std::string p(path);
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return waveform_cache_name(path, st);
}

std::optional<std::string> waveform_cache_name(std::string_view path, const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    // The full resolution of the file system's time: a same-size rewrite within one
    // second must not be answered from the old version's file.
    std::string key(path);
    put_le(key, static_cast<std::uint64_t>(st.st_size), 8);
    put_le(key, static_cast<std::uint64_t>(st.st_mtim.tv_sec), 8);
    put_le(key, static_cast<std::uint64_t>(st.st_mtim.tv_nsec), 4);
    try {
        return openssl::sha256_hex(key) + ".wf";
    } catch (const openssl::Error&) {
        return std::nullopt;
    }
}

std::optional<fs::path> waveform_cache_dir() {
    auto local = platform::app_local_dir();
    if (!local) return std::nullopt;
    return *local / "waveforms";
}

void keep_waveform_for_new_version(const fs::path& cache_dir, std::string_view old_name,
                                   std::string_view path) noexcept {
    try {
        const auto kept = read_cache_file(cache_dir / std::string(old_name));
        if (!kept) return;
        const auto name = waveform_cache_name(path);
        if (!name || *name == old_name) return;
        write_cache_file(cache_dir, cache_dir / *name, *kept);
    } catch (...) {
        // A cache that cannot be written costs a decode later, nothing more.
    }
}

Result<Waveform> get_cached_waveform(const fs::path& cache_dir, std::string_view path) {
    std::optional<fs::path> file;
    if (auto name = waveform_cache_name(path)) {
        file = cache_dir / *name;
        if (auto cached = read_cache_file(*file)) return *cached;
    }
    auto computed = compute_waveform(path);
    if (!computed.ok()) return computed;
    if (!file) return computed;
    // The outline is the file's only when the file stood as it was through the decode: one
    // gone from under the decode (its disk pulled out) gets none, and one written meanwhile
    // is not kept under the version it no longer has.
    const std::string p(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return fail("Failed to read: " + p + ": " + os_error_text(errno));
    if (waveform_cache_name(path) == file->filename().string()) write_cache_file(cache_dir, *file, computed.value());
    return computed;
}

}  // namespace mavelin::audio
