#pragma once
// Audio files made at test time: a WAV written here, other formats by Debian's ffmpeg.
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace mavelin::test {

struct ToneSpec {
    double seconds = 1.0;
    double frequency = 440.0;  // 0 gives silence
    int sample_rate = 44100;
    int channels = 2;
    double amplitude = 0.5;
};

// 16-bit PCM WAV.
void write_wav(const std::filesystem::path& p, const ToneSpec& tone = {});

// A mono 16-bit WAV of a tune: a note every 0.3 s drawn from two octaves by `seed`. Unlike
// a steady tone, its fingerprint names this one recording (one seed, one fingerprint).
// `silent_end` seconds of digital silence follow it, as at the end of many a rip.
void write_tune_wav(const std::filesystem::path& p, double seconds, unsigned seed, int sample_rate = 22050,
                    double silent_end = 0.0);

// A WAV of the given interleaved samples (−1..1): 16-bit PCM, or 32-bit float written as
// they stand (non-finite values included) with `float32`.
void write_wav_samples(const std::filesystem::path& p, std::span<const float> interleaved, int sample_rate,
                       int channels, bool float32 = false);

// Runs ffmpeg to make `out` (format from its extension) from a generated tone; `extra`
// is added before the output name (codec options, metadata). Returns false when ffmpeg fails.
bool make_with_ffmpeg(const std::filesystem::path& out, const ToneSpec& tone = {}, const std::string& extra = "");

// An MP3 `track` of a second's tone whose ID3 tag holds `cover`, a 16×16 red PNG made
// beside it, as its front cover. Returns false when ffmpeg fails.
bool write_mp3_with_cover(const std::filesystem::path& track, const std::filesystem::path& cover);

// An ID3v1 tag as it ends a file (128 bytes): "TAG", then title, artist and album of 30
// bytes each and the year of 4 (each cut or padded with NULs), a comment of 28 NULs, a NUL,
// the track and the genre. The texts are the bytes written, in whatever encoding a test needs.
struct Id3v1Fields {
    std::string title, artist, album, year;
    unsigned char track = 0, genre = 255;
};
std::string id3v1_tag(const Id3v1Fields& fields);

// Runs a command line through /bin/sh (tests only); returns the exit status.
int run_shell(const std::string& command);

// Files whose headers do not state their length truly, written into `dir` by ffmpeg, each
// with the seconds of sound it holds (44.1 kHz): a FLAC written through a pipe (no sample
// count), a VBR MP3 without a Xing header that opens with 4 s of silence (its first
// frame's rate makes it seem far longer), a raw AAC stream of the same sound (it states no
// length; the one guessed from its bit rate is many times the real one) and an MP3 cut short (its Xing header counts all
// ten seconds). Empty when ffmpeg fails.
struct StatedLengthFile {
    std::filesystem::path path;
    double seconds;
};
std::vector<StatedLengthFile> write_misstated_length_files(const std::filesystem::path& dir);

// The audio hash of a file of digital silence, written as "zeros.wav" in `dir`: the hash
// songs that only end alike share, which must never make them copies of one another.
std::string silence_audio_hash(const std::filesystem::path& dir);

}  // namespace mavelin::test
