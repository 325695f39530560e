// write_file_tags on a 50 MB MP3 beside a plain copy of the same file into its folder: the
// save goes through a copy beside the original, so the copy is the floor.
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "integrations/tag_writer.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct BigFile {
    mavelin::test::TempDir dir;
    fs::path mp3 = dir / "big.mp3";
    BigFile() {
        // 21 minutes at 320 kbit/s: about 50 MB.
        mavelin::test::make_with_ffmpeg(mp3, mavelin::test::ToneSpec{.seconds = 1300.0},
                                        "-c:a libmp3lame -b:a 320k -compression_level 9 -metadata title=Big");
    }
};

BigFile& big() {
    static BigFile f;
    return f;
}

void BM_WriteFileTags(benchmark::State& state) {
    auto& f = big();
    int i = 0;
    for (auto _ : state) {
        mavelin::integrations::TagFields fields;
        fields.genre = "Genre " + std::to_string(i++ % 2);
        fields.year = 2000u + static_cast<unsigned>(i % 2);
        auto r = mavelin::integrations::write_file_tags(f.mp3.string(), fields);
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.counters["MB"] = static_cast<double>(fs::file_size(f.mp3)) / 1e6;
}

void BM_PlainCopy(benchmark::State& state) {
    auto& f = big();
    const fs::path copy = f.dir / "copy.mp3";
    for (auto _ : state) {
        fs::copy_file(f.mp3, copy, fs::copy_options::overwrite_existing);
        benchmark::ClobberMemory();
    }
    fs::remove(copy);
    state.counters["MB"] = static_cast<double>(fs::file_size(f.mp3)) / 1e6;
}

}  // namespace

BENCHMARK(BM_WriteFileTags)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
