// The track-file reader over 1,000 generated files beside a bare TagLib loop over the same
// files: the bare loop is the reference, the reader should stay within 1.5x of it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>
#include <taglib/fileref.h>
#include <taglib/tpropertymap.h>

#include "library/track_file.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

namespace {

struct Files {
    test::TempDir dir;
    std::vector<std::string> paths;
};

// A third each: MP3 with ID3v2, MP3 with ID3v2 and no Info header (as older encoders
// wrote them, whose rate is judged by a few of their frames), FLAC with Vorbis comments; each
// a copy of one encoded file.
const Files& files() {
    static std::unique_ptr<Files> f = [] {
        auto out = std::make_unique<Files>();
        const std::string tags =
            "-metadata title=Song -metadata artist=Someone -metadata album=Record -metadata album_artist=Someone "
            "-metadata genre=Rock -metadata date=2001-02-03 -metadata track=3/12 -metadata disc=1/2";
        const fs::path sources[] = {out->dir / "src.mp3", out->dir / "src-no-info.mp3", out->dir / "src.flac"};
        if (!test::make_with_ffmpeg(sources[0], {.seconds = 5.0}, "-b:a 192k " + tags) ||
            !test::make_with_ffmpeg(sources[1], {.seconds = 5.0}, "-b:a 192k -write_xing 0 " + tags) ||
            !test::make_with_ffmpeg(sources[2], {.seconds = 5.0}, tags))
            throw std::runtime_error("ffmpeg failed");
        for (int i = 0; i < 1000; ++i) {
            const fs::path& src = sources[i % 3];
            auto p = out->dir / fmt::format("{:04}{}", i, src.extension().string());
            fs::copy_file(src, p);
            out->paths.push_back(p.string());
        }
        return out;
    }();
    return *f;
}

void BM_BareTagLib(benchmark::State& state) {
    const auto& f = files();
    for (auto _ : state) {
        for (const auto& p : f.paths) {
            TagLib::FileRef ref(p.c_str(), true, TagLib::AudioProperties::Average);
            if (ref.isNull()) throw std::runtime_error("unreadable " + p);
            auto props = ref.file()->properties();
            benchmark::DoNotOptimize(props.size());
            benchmark::DoNotOptimize(ref.audioProperties()->lengthInMilliseconds());
            benchmark::DoNotOptimize(fs::file_size(p));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.paths.size()));
}
BENCHMARK(BM_BareTagLib)->Unit(benchmark::kMillisecond);

void BM_ReadTrackFile(benchmark::State& state) {
    const auto& f = files();
    for (auto _ : state) {
        for (const auto& p : f.paths) benchmark::DoNotOptimize(library::read_track_file(p));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.paths.size()));
}
BENCHMARK(BM_ReadTrackFile)->Unit(benchmark::kMillisecond);

}  // namespace
