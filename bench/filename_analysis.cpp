// analyze_filename over 100k varied file names, beside one precompiled RE2 match of an
// artist-title pattern per name: the floor any pattern-based analysis pays.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include "integrations/filename_analysis.hpp"

namespace {

const std::vector<std::string>& names() {
    static const std::vector<std::string> all = [] {
        const char* shapes[] = {
            "/music/Artist {0}/{1:02} - Artist {0} - Song {1}.mp3",
            "/music/dl/Artist {0} feat. Guest {1} & Other - Song {1} (Official Video) [HD].mp3",
            "/music/dl/Artist {0} - Song {1} (www.site{0}.com) (2).flac",
            "/music/{1:02}. Song {1} ft. Guest {0}, Third x Fourth.m4a",
            "/music/Song {1} [Remastered 2011] - https://example{0}.net/x.ogg",
            "/music/plain name without dash {0} {1}.wav",
        };
        std::vector<std::string> out;
        out.reserve(100000);
        for (int i = 0; i < 100000; ++i) {
            std::string s = shapes[i % 6];
            auto put = [&](const std::string& key, const std::string& v) {
                for (auto at = s.find(key); at != std::string::npos; at = s.find(key, at + v.size()))
                    s.replace(at, key.size(), v);
            };
            const int n = i % 100;
            put("{1:02}", (n < 10 ? "0" : "") + std::to_string(n));
            put("{0}", std::to_string(i));
            put("{1}", std::to_string(n));
            out.push_back(std::move(s));
        }
        return out;
    }();
    return all;
}

void BM_AnalyzeFilename(benchmark::State& state) {
    const auto& all = names();
    for (auto _ : state)
        for (const auto& n : all) {
            auto a = mavelin::integrations::analyze_filename(n);
            benchmark::DoNotOptimize(a);
        }
    state.counters["names_per_s"] =
        benchmark::Counter(static_cast<double>(all.size() * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OnePrecompiledRe2Match(benchmark::State& state) {
    const auto& all = names();
    static const RE2 artist_title(R"(^(.+?)\s+-\s+(.+)$)");
    for (auto _ : state)
        for (const auto& n : all) {
            std::string artist, title;
            benchmark::DoNotOptimize(RE2::PartialMatch(n, artist_title, &artist, &title));
        }
    state.counters["names_per_s"] =
        benchmark::Counter(static_cast<double>(all.size() * state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_AnalyzeFilename)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnePrecompiledRe2Match)->Unit(benchmark::kMillisecond);
