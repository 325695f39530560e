// get_metadata over 1,000 mixed files (MP3, FLAC, M4A, Ogg Vorbis, WAV), in files/s,
// beside a bare TagLib loop reading the same tags and properties once per file.
#include <filesystem>
#include <vector>

#include <benchmark/benchmark.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include "audio/metadata.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using mavelin::test::ToneSpec;

// Owns the corpus both benchmarks read. The files live inside dir, so the paths in files hold only
// as long as this object does.
struct Library {
    mavelin::test::TempDir dir;
    std::vector<std::string> files;
    Library() {
        // Arguments handed to ffmpeg for each base file: the codec where one is named, and a
        // different set of tags per format, none for WAV.
        struct {
            const char* name;
            const char* extra;
        } kinds[] = {{"base.mp3", "-c:a libmp3lame -metadata title=T -metadata artist=A -metadata "
                                  "REPLAYGAIN_TRACK_GAIN=-3dB"},
                     {"base.flac", "-metadata title=T -metadata track=1/9"},
                     {"base.m4a", "-c:a aac -metadata album=B"},
                     {"base.ogg", "-c:a libvorbis -metadata genre=G"},
                     {"base.wav", ""}};
        std::vector<std::filesystem::path> bases;
        for (const auto& k : kinds) {
            mavelin::test::make_with_ffmpeg(dir / k.name, ToneSpec{.seconds = 3.0}, k.extra);
            bases.push_back(dir / k.name);
        }
        // Only the five bases are encoded; the rest are plain copies, 200 of each format. The
        // remainder picks the base, so formats alternate: i = 7 gives 7 % 5 = 2, track7.m4a.
        for (int i = 0; i < 1000; ++i) {
            const auto& b = bases[static_cast<std::size_t>(i) % bases.size()];
            auto p = dir / ("track" + std::to_string(i) + b.extension().string());
            std::filesystem::copy_file(b, p);
            files.push_back(p.string());
        }
    }
};

Library& library() {
    // Built on the first call, which both benchmarks make before their timed loop, so encoding and
    // copying stay out of the measurement.
    static Library l;
    return l;
}

void BM_GetMetadata(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        for (const auto& f : lib.files) {
            auto m = mavelin::audio::get_metadata(f);
            benchmark::DoNotOptimize(m);
        }
    }
    // A rate counter is divided by the time of the whole run, so the count must cover every
    // iteration: 3 passes give 3,000 files.
    state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(lib.files.size() * state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

void BM_BareTagLib(benchmark::State& state) {
    auto& lib = library();
    for (auto _ : state) {
        for (const auto& f : lib.files) {
            // One FileRef serves both the tag and the properties, so each file is opened once per
            // pass.
            TagLib::FileRef ref(f.c_str());
            if (!ref.isNull() && ref.tag()) benchmark::DoNotOptimize(ref.tag()->title());
            if (!ref.isNull() && ref.audioProperties())
                benchmark::DoNotOptimize(ref.audioProperties()->lengthInMilliseconds());
        }
    }
    state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(lib.files.size() * state.iterations()),
                                                       benchmark::Counter::kIsRate);
}

}  // namespace

// One iteration is a pass over all 1,000 files, so 500 ms would mean 2,000 files/s.
BENCHMARK(BM_GetMetadata)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTagLib)->Unit(benchmark::kMillisecond);
