// What the crash notice costs at start as the crash log grows: the newest entry read from a
// log of 1 MiB beside the same from a log ten times that size. The log only grows, so the
// two should cost about the same.
#include <benchmark/benchmark.h>

#include <string>

#include "settings/panic_log.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;

namespace {

void newest_entry(benchmark::State& state) {
    test::TempDir dir;
    const std::string entry = format_panic_entry("2026-03-01T10:15:30.250+00:00", "async-worker",
                                                 "statistics maintenance: database is locked", "src/a.cpp:12",
                                                 std::string(2000, 'f'));
    std::string log;
    while (log.size() < static_cast<std::size_t>(state.range(0)) * 1024 * 1024) log += entry;
    test::write_file(dir / "panic.log", log);
    for (auto _ : state) {
        auto p = read_last_panic(dir.path());
        if (!p) state.SkipWithError("no entry read");
        benchmark::DoNotOptimize(p);
    }
    state.SetLabel(std::to_string(state.range(0)) + " MiB log");
}
BENCHMARK(newest_entry)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace
