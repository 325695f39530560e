/*
 * Makes audio files for tests in two ways: WAVs are written byte by byte in C++, while MP3, FLAC
 * and AAC come from ffmpeg commands run through the shell. The tune writer only computes samples
 * and leaves the header and conversion to the general sample writer. Failures show differently on
 * the two paths: the WAV writers throw, whereas the ffmpeg helpers report through their return
 * value, which callers must check. No state is shared between calls.
 */
#include "support/audio_fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "stats/audio_hash.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::test {

namespace {
// Copies the value as it lies in memory, so the little-endian fields a WAV needs come out right on
// a little-endian host only.
void put_u32(std::ofstream& o, std::uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); }
void put_u16(std::ofstream& o, std::uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); }

// Nothing can be escaped inside single quotes in sh, so each quote in the text closes the string,
// adds an escaped quote and reopens it: it's becomes 'it'\''s'.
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

void write_tune_wav(const std::filesystem::path& p, double seconds, unsigned seed, int sample_rate, double silent_end) {
    const auto frames = static_cast<std::size_t>(seconds * sample_rate);
    // At 22050 Hz a note lasts 6615 frames. The rate must be at least 4, or this truncates to 0
    // and the modulo below divides by zero.
    const auto note_frames = static_cast<std::size_t>(0.3 * sample_rate);
    std::vector<float> samples(frames);
    std::uint32_t state = seed * 2654435761u + 1;
    double frequency = 220.0;
    for (std::size_t i = 0; i < frames; ++i) {
        if (i % note_frames == 0) {
            // Unsigned wrap-around is intended and gives the same notes for a seed on every run.
            // The pitch uses the upper 16 bits because the low bits of such a generator repeat
            // quickly; a draw of 12 gives 440 Hz, and the top draw, 23, about 831 Hz.
            state = state * 1664525u + 1013904223u;
            frequency = 220.0 * std::pow(2.0, static_cast<double>((state >> 16) % 24) / 12.0);
        }
        samples[i] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / sample_rate));
    }
    // The silence comes on top of the requested seconds: 2 s with a silent end of 1 s makes a 3 s
    // file.
    samples.resize(frames + static_cast<std::size_t>(silent_end * sample_rate), 0.0f);
    write_wav_samples(p, samples, sample_rate, 1);
}

void write_wav(const std::filesystem::path& p, const ToneSpec& tone) {
    const auto frames = static_cast<std::uint32_t>(tone.seconds * tone.sample_rate);
    const std::uint32_t data_bytes = frames * static_cast<std::uint32_t>(tone.channels) * 2;
    std::ofstream o(p, std::ios::binary | std::ios::trunc);
    o.write("RIFF", 4);
    // The RIFF size leaves out its own 8-byte header: 4 bytes of WAVE, 24 of fmt chunk and 8 of
    // data header make 36. One second of the default tone has 176400 data bytes, so 176436 is
    // written.
    put_u32(o, 36 + data_bytes);
    o.write("WAVEfmt ", 8);
    put_u32(o, 16);
    put_u16(o, 1);
    put_u16(o, static_cast<std::uint16_t>(tone.channels));
    put_u32(o, static_cast<std::uint32_t>(tone.sample_rate));
    put_u32(o, static_cast<std::uint32_t>(tone.sample_rate * tone.channels * 2));
    put_u16(o, static_cast<std::uint16_t>(tone.channels * 2));
    put_u16(o, 16);
    o.write("data", 4);
    put_u32(o, data_bytes);
    std::vector<std::int16_t> frame(static_cast<std::size_t>(tone.channels));
    for (std::uint32_t i = 0; i < frames; ++i) {
        double s = tone.frequency > 0
                       ? tone.amplitude * std::sin(2.0 * M_PI * tone.frequency * i / tone.sample_rate)
                       : 0.0;
        // Every channel gets the same sample. There is no clamping here, so the amplitude must
        // stay within 1 for the result to fit 16 bits.
        for (auto& c : frame) c = static_cast<std::int16_t>(std::lround(s * 32767.0));
        o.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size() * 2));
    }
    // A failed open also ends up here, since writes to a failed stream do nothing and leave it
    // failed.
    if (!o) throw std::runtime_error("cannot write " + p.string());
}

void write_wav_samples(const std::filesystem::path& p, std::span<const float> interleaved, int sample_rate,
                       int channels, bool float32) {
    const std::uint16_t bytes = float32 ? 4 : 2;
    const auto data_bytes = static_cast<std::uint32_t>(interleaved.size() * bytes);
    std::ofstream o(p, std::ios::binary | std::ios::trunc);
    o.write("RIFF", 4);
    put_u32(o, 36 + data_bytes);
    o.write("WAVEfmt ", 8);
    put_u32(o, 16);
    // Format code 3 marks IEEE float samples, 1 integer PCM; a reader needs it to interpret the
    // data.
    put_u16(o, float32 ? 3 : 1);
    put_u16(o, static_cast<std::uint16_t>(channels));
    put_u32(o, static_cast<std::uint32_t>(sample_rate));
    put_u32(o, static_cast<std::uint32_t>(sample_rate * channels * bytes));
    put_u16(o, static_cast<std::uint16_t>(channels * bytes));
    put_u16(o, static_cast<std::uint16_t>(bytes * 8));
    o.write("data", 4);
    put_u32(o, data_bytes);
    for (float s : interleaved) {
        if (float32) {
            o.write(reinterpret_cast<const char*>(&s), 4);
        } else {
            // Clamping keeps overshoots from wrapping to the opposite sign. Scaling by 32767 maps
            // -1 to -32767, so -32768 never occurs.
            const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
            o.write(reinterpret_cast<const char*>(&v), 2);
        }
    }
    if (!o) throw std::runtime_error("cannot write " + p.string());
}

bool make_with_ffmpeg(const std::filesystem::path& out, const ToneSpec& tone, const std::string& extra) {
    std::string src = tone.frequency > 0
                          ? fmt::format("sine=frequency={}:sample_rate={}:duration={}", tone.frequency,
                                        tone.sample_rate, tone.seconds)
                          : fmt::format("anullsrc=r={}:cl={}", tone.sample_rate, tone.channels == 1 ? "mono" : "stereo");
    // The silent source has no end of its own, so only that case gets -t; the sine carries its
    // duration. The extra text goes in unquoted so that the shell splits it into options, and
    // callers must quote any spaces within it.
    std::string cmd = fmt::format("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i {} {} -ac {} {} {}",
                                  quote(src), tone.frequency > 0 ? "" : fmt::format("-t {}", tone.seconds),
                                  tone.channels, extra, quote(out.string()));
    return run_shell(cmd) == 0;
}

bool write_mp3_with_cover(const std::filesystem::path& track, const std::filesystem::path& cover) {
    const std::string ff = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    // The order matters: the second command reads the picture the first one made, and is skipped
    // if that failed. The picture is copied into the tag without re-encoding.
    return run_shell(ff + "-f lavfi -i color=c=red:s=16x16 -frames:v 1 " + quote(cover.string())) == 0 &&
           run_shell(ff + "-f lavfi -i sine=frequency=440:duration=1 -i " + quote(cover.string()) +
                     " -map 0:a -map 1:v -c:a libmp3lame -c:v copy -id3v2_version 3 "
                     "-disposition:v attached_pic -metadata:s:v comment='Cover (front)' " + quote(track.string())) == 0;
}

std::string id3v1_tag(const Id3v1Fields& fields) {
    auto field = [](std::string text, std::size_t n) {
        text.resize(n, '\0');
        return text;
    };
    // The NUL after the 28 comment bytes is what tells ID3v1.1 readers that the next byte is a
    // track number.
    return "TAG" + field(fields.title, 30) + field(fields.artist, 30) + field(fields.album, 30) + field(fields.year, 4) +
           field("", 28) + '\0' + static_cast<char>(fields.track) + static_cast<char>(fields.genre);
}

int run_shell(const std::string& command) {
    int rc = std::system(command.c_str());
    // -1 means no shell was started and is not a wait status, so it is returned before decoding.
    // Otherwise an exit code of 1 arrives as 256 on Linux and has to be unpacked.
    if (rc == -1) return -1;
    return WEXITSTATUS(rc);
}

std::vector<StatedLengthFile> write_misstated_length_files(const std::filesystem::path& dir) {
    const std::string ff = "ffmpeg -nostdin -loglevel error -y ";
    const auto whole = (dir / "whole.mp3").string();
    // The output path is appended to each command, so those ending in > receive it as a redirect
    // and the others as ffmpeg's output name. Through a pipe ffmpeg cannot seek back to complete
    // the header. The cut file keeps 80000 bytes at 128 kbit/s, which is 5 s.
    const struct {
        const char* name;
        std::string command;  // writes the file named last
        double seconds;
    } cases[] = {
        {"piped.flac", ff + "-f lavfi -i sine=f=440:d=3 -c:a flac -f flac pipe: >", 3.0},
        {"vbr.mp3",
         ff + "-f lavfi -i aevalsrc=0:d=4 -f lavfi -i anoisesrc=d=4:a=0.3 -filter_complex '[0][1]concat=n=2:v=0:a=1' "
              "-c:a libmp3lame -q:a 0 -write_xing 0",
         8.0},
        {"raw.aac",
         ff + "-f lavfi -i aevalsrc=0:d=4 -f lavfi -i anoisesrc=d=4:a=0.3 -filter_complex '[0][1]concat=n=2:v=0:a=1' "
              "-c:a aac -q:a 2 -f adts",
         8.0},
        {"cut.mp3",
         ff + "-f lavfi -i sine=f=440:d=10 -c:a libmp3lame -b:a 128k '" + whole + "' && head -c 80000 '" + whole + "' >",
         80000.0 * 8 / 128000},
    };
    std::vector<StatedLengthFile> out;
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        // One failure discards the whole list, though files already made stay in the directory.
        if (run_shell(c.command + " '" + path.string() + "'") != 0) return {};
        out.push_back({path, c.seconds});
    }
    return out;
}

std::string silence_audio_hash(const std::filesystem::path& dir) {
    const auto zeros = dir / "zeros.wav";
    write_file(zeros, std::string(8192, '\0'));
    // A missing hash becomes an empty string, so callers should check for that before comparing.
    return stats::compute_audio_hash(zeros.string()).value_or("");
}

}  // namespace mavelin::test
