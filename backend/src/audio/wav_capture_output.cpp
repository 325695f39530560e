/*
 * Plays mixed audio into WAV files instead of a sound card. The backend keeps the device list and
 * the list of capture files under one mutex; open() picks a device and a file name there, then
 * builds an output that runs its own thread. That thread asks the backend on every step whether
 * its device still exists, renders a block from the mixer, appends it and rewrites the header.
 * read_float_wav relies on the exact 44-byte header written here.
 */
#include "audio/wav_capture_output.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/panic_hook.hpp"

namespace mavelin::audio {

namespace {

// Writes the bytes in the machine's own order, which is the order WAV expects on a little-endian
// host.
void put32(std::ostream& o, std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); }
void put16(std::ostream& o, std::uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); }

class WavCaptureOutput final : public AudioOutput {
public:
    WavCaptureOutput(std::shared_ptr<const WavCaptureBackend> backend, std::string device,
                     const std::filesystem::path& file, OutputFormat fmt)
        : AudioOutput(fmt), backend_(std::move(backend)), device_(std::move(device)) {
        out_.open(file, std::ios::binary | std::ios::trunc);
        if (!out_) throw Error(fmt::format("cannot write {}", file.string()));
        write_header(0);
        // Started last, since run() uses the open stream with its header in place; from here on
        // only that thread touches the stream.
        thread_ = std::thread([this] { run(); });
    }
    // The join waits for the current step to end, at most about 10 ms plus its work, so the stream
    // is not closed under a write.
    ~WavCaptureOutput() override {
        stop_.store(true);
        thread_.join();
    }

private:
    // Overwrites the header in place, then seeks back to the end so that the next block is
    // appended. The RIFF size leaves out its own first 8 bytes, hence 36 of the 44. For 48000 Hz
    // stereo the byte rate is 384000 and a frame takes 8 bytes.
    void write_header(std::uint32_t data_bytes) {
        const auto fmt = format();
        out_.seekp(0);
        out_.write("RIFF", 4);
        put32(out_, 36 + data_bytes);
        out_.write("WAVEfmt ", 8);
        put32(out_, 16);
        put16(out_, 3);  // IEEE float
        put16(out_, fmt.channels);
        put32(out_, fmt.sample_rate);
        put32(out_, fmt.sample_rate * fmt.channels * 4);
        put16(out_, static_cast<std::uint16_t>(fmt.channels * 4));
        put16(out_, 32);
        out_.write("data", 4);
        put32(out_, data_bytes);
        out_.seekp(0, std::ios::end);
    }

    void run() {
        set_thread_name("mavelin-wavout");
        const auto fmt = format();
        // At 48000 Hz stereo this gives 480 frames, so a block of 960 floats or 3840 bytes.
        const std::size_t frames = fmt.sample_rate / 100;
        std::vector<float> block(frames * fmt.channels);
        std::uint64_t bytes = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            // Deadlines advance from the previous deadline, not from the present time, so
            // rendering and writing time does not add up as drift.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
            if (!backend_->present(device_)) {
                if (!device_lost()) report_stream_error("the device is no longer available", true);
                continue;  // a lost device plays nothing
            }
            mixer_->render(block);
            out_.write(reinterpret_cast<const char*>(block.data()),
                       static_cast<std::streamsize>(block.size() * sizeof(float)));
            bytes += block.size() * sizeof(float);
            // Updated after every block, so the file can be read back while the capture is still
            // running.
            write_header(static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 0xFFFFFFF0u)));
            out_.flush();
        }
    }

    // Shared ownership keeps the backend alive for the thread's present() calls.
    std::shared_ptr<const WavCaptureBackend> backend_;
    std::string device_;
    std::ofstream out_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

WavCaptureBackend::WavCaptureBackend(std::filesystem::path dir, OutputFormat fmt, std::vector<std::string> devices)
    : dir_(std::move(dir)), fmt_(fmt), devices_(std::move(devices)) {}

std::vector<std::string> WavCaptureBackend::device_names() {
    std::lock_guard lock(mutex_);
    return devices_;
}

bool WavCaptureBackend::present(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return std::find(devices_.begin(), devices_.end(), name) != devices_.end();
}

void WavCaptureBackend::remove_device(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::erase(devices_, name);
}

// A name already listed is ignored. A returning device goes to the end: with A and B, removing and
// re-adding A leaves B as the default.
void WavCaptureBackend::add_device(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (std::find(devices_.begin(), devices_.end(), name) == devices_.end()) devices_.push_back(name);
}

std::vector<std::filesystem::path> WavCaptureBackend::captures() const {
    std::lock_guard lock(mutex_);
    return files_;
}

Result<std::unique_ptr<AudioOutput>> WavCaptureBackend::open(const std::string* device_name) {
    std::string device;
    std::filesystem::path file;
    {
        std::lock_guard lock(mutex_);
        if (devices_.empty()) return fail("no output device");
        if (device_name && std::find(devices_.begin(), devices_.end(), *device_name) == devices_.end())
            return fail("no such device");
        device = device_name ? *device_name : devices_.front();
        // Entries are never removed from files_, so its size gives a number not used before by
        // this backend.
        file = dir_ / fmt::format("capture-{}.wav", files_.size());
        files_.push_back(file);
    }
    // shared_from_this() needs the backend to be owned by a shared_ptr already.
    return std::unique_ptr<AudioOutput>(std::make_unique<WavCaptureOutput>(shared_from_this(), device, file, fmt_));
}

std::vector<float> read_float_wav(const std::filesystem::path& file, OutputFormat* fmt) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) throw Error("not a WAV file");
    std::uint16_t channels;
    std::uint32_t rate, data_bytes;
    std::memcpy(&channels, bytes.data() + 22, 2);
    std::memcpy(&rate, bytes.data() + 24, 4);
    std::memcpy(&data_bytes, bytes.data() + 40, 4);
    if (fmt) *fmt = OutputFormat{rate, channels};
    // Takes the smaller of the announced and the present byte count, and the division drops a
    // partly written last sample: 3842 bytes present with 4000 announced give 960 samples.
    const std::size_t n = std::min<std::size_t>(data_bytes, bytes.size() - 44) / sizeof(float);
    std::vector<float> out(n);
    // Read while the output writes it, a capture's header may still count no data: an empty
    // vector has no buffer to copy into.
    if (n > 0) std::memcpy(out.data(), bytes.data() + 44, n * sizeof(float));
    return out;
}

}  // namespace mavelin::audio
