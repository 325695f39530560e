#include "support/audio_fixtures.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace mavelin::test {

namespace {
void put_u32(std::ofstream& o, std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); }
void put_u16(std::ofstream& o, std::uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); }

std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}
}  // namespace

void write_wav(const std::filesystem::path& p, const ToneSpec& spec) {
    const auto frames = static_cast<std::uint32_t>(spec.seconds * spec.sample_rate);
    const std::uint32_t data_bytes = frames * static_cast<std::uint32_t>(spec.channels) * 2;
    std::ofstream o(p, std::ios::binary | std::ios::trunc);
    o.write("RIFF", 4);
    put_u32(o, 36 + data_bytes);
    o.write("WAVEfmt ", 8);
    put_u32(o, 16);
    put_u16(o, 1);
    put_u16(o, static_cast<std::uint16_t>(spec.channels));
    put_u32(o, static_cast<std::uint32_t>(spec.sample_rate));
    put_u32(o, static_cast<std::uint32_t>(spec.sample_rate * spec.channels * 2));
    put_u16(o, static_cast<std::uint16_t>(spec.channels * 2));
    put_u16(o, 16);
    o.write("data", 4);
    put_u32(o, data_bytes);
    std::vector<std::int16_t> frame(static_cast<std::size_t>(spec.channels));
    for (std::uint32_t i = 0; i < frames; ++i) {
        double s = spec.frequency > 0
                       ? spec.amplitude * std::sin(2.0 * M_PI * spec.frequency * i / spec.sample_rate)
                       : 0.0;
        for (auto& c : frame) c = static_cast<std::int16_t>(std::lround(s * 32767.0));
        o.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size() * 2));
    }
    if (!o) throw std::runtime_error("cannot write " + p.string());
}

bool make_with_ffmpeg(const std::filesystem::path& out, const ToneSpec& spec, const std::string& extra) {
    std::string src = spec.frequency > 0
                          ? fmt::format("sine=frequency={}:sample_rate={}:duration={}", spec.frequency,
                                        spec.sample_rate, spec.seconds)
                          : fmt::format("anullsrc=r={}:cl={}", spec.sample_rate, spec.channels == 1 ? "mono" : "stereo");
    std::string cmd = fmt::format("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i {} {} -ac {} {} {}",
                                  quote(src), spec.frequency > 0 ? "" : fmt::format("-t {}", spec.seconds),
                                  spec.channels, extra, quote(out.string()));
    return run_shell(cmd) == 0;
}

int run_shell(const std::string& command) {
    int rc = std::system(command.c_str());
    if (rc == -1) return -1;
    return WEXITSTATUS(rc);
}

}  // namespace mavelin::test
