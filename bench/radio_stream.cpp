// Internet radio's hot paths, each beside a reference in the same run:
// - decoding a 1,000-station directory answer beside nlohmann::json::parse of the same text
//   (target: at most 1.5x);
// - the radio buffer's throughput in 16 KiB chunks beside a bare copy loop of the same
//   chunks (target: above 100 MB/s);
// - splitting 10 MB of an ICY body at metaint 16000 beside a plain copy (target: at most 1.3x).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/icy_stream.hpp"
#include "audio/radio_stream_buffer.hpp"
#include "radio/radio_browser.hpp"

using namespace mavelin;

namespace {

// The lambda runs once, on the first call, and the text stays for the life of the program. Both
// callers fetch it before their timed loop, so the decoder and the bare parse read the very same
// bytes and neither pays for building them.
const std::string& station_answer() {
    static const std::string text = [] {
        std::string s = "[";
        for (int i = 0; i < 1000; ++i) {
            // The comma goes in front of each entry but the first, since JSON allows none after
            // the last one.
            if (i) s += ',';
            // Doubled braces are fmt's escape for a literal brace; the single ones take the six
            // arguments in order. `{:012}` pads the number to the twelve digits of a UUID's last
            // group, so i = 3 gives 000000000003, with 21 votes and a clickcount of 39.
            s += fmt::format(
                R"({{"changeuuid":"9617a958-0601-11e8-ae97-52543be04c81","stationuuid":"9617a958-0601-11e8-ae97-{:012}",)"
                R"("serveruuid":null,"name":"Station {} – Jazz & Blues","url":"http://stream.example.org/{}.mp3",)"
                R"("url_resolved":"http://stream.example.org/{}.mp3","homepage":"https://example.org/","favicon":"",)"
                R"("tags":"jazz,blues,smooth jazz","country":"Germany","countrycode":"DE","iso_3166_2":null,)"
                R"("state":"Berlin","language":"german","languagecodes":"de","votes":{},"lastchangetime":"2024-01-01 00:00:00",)"
                R"("lastchangetime_iso8601":"2024-01-01T00:00:00Z","codec":"MP3","bitrate":128,"hls":0,"lastcheckok":1,)"
                R"("lastchecktime":"2024-01-01 00:00:00","clickcount":{},"clicktrend":3,"ssl_error":0,)"
                R"("geo_lat":52.52,"geo_long":13.405,"has_extended_info":false,"clicktimestamp":"2024-01-01 00:00:00"}})",
                i, i, i, i, i * 7, i * 13);
        }
        return s + "]";
    }();
    return text;
}

void BM_DecodeStationList(benchmark::State& state) {
    const auto& text = station_answer();
    for (auto _ : state) {
        auto list = radio::decode_station_list(text);
        // The number must match the loop bound in station_answer(). A decoder that dropped entries
        // would otherwise look faster than it is.
        if (list.size() != 1000) state.SkipWithError("stations missing");
        benchmark::DoNotOptimize(list.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeStationList)->Unit(benchmark::kMicrosecond);

// The tree is built and freed inside each pass, just as the station list is above, so both times
// include the release of their result.
void BM_JsonParseOnly(benchmark::State& state) {
    const auto& text = station_answer();
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseOnly)->Unit(benchmark::kMicrosecond);

constexpr std::size_t kChunk = audio::RadioStreamBuffer::kChunk;
// 64 MiB is 67,108,864 bytes, or 4096 chunks of 16 KiB. It has to stay a multiple of kChunk: the
// writer sends whole chunks, and the byte count is compared for equality afterwards.
constexpr std::size_t kStreamBytes = 64u << 20;

// A writer thread feeding 16 KiB chunks while the reader takes them, as connection and
// decoder do.
void BM_RadioBufferThroughput(benchmark::State& state) {
    const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
    std::vector<std::uint8_t> out(kChunk);
    for (auto _ : state) {
        // Each pass needs a buffer of its own, because the writer closes it at the end.
        auto buffer = std::make_shared<audio::RadioStreamBuffer>();
        std::thread writer([&] {
            for (std::size_t sent = 0; sent < kStreamBytes; sent += kChunk) buffer->write(chunk);
            // Closing is what ends the reader: its loop runs until read() returns 0.
            buffer->close();
        });
        std::size_t got = 0;
        while (const auto n = buffer->read(out)) got += n;
        // The thread uses `buffer` and `chunk` by reference, so it must be finished before they go
        // out of scope. Destroying a thread that was not joined would also end the program.
        writer.join();
        // The result of write() is not looked at in the thread, so this total is where a lost
        // chunk would show.
        if (got != kStreamBytes) state.SkipWithError("bytes lost");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}
// Wall time is needed here. By default the rate would rest on the CPU time of the calling thread,
// which leaves out the writer's work and the time spent waiting for it.
BENCHMARK(BM_RadioBufferThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// One thread and no locking: each chunk costs an allocation and two copies, one into `held` and
// one out of it.
void BM_BareChunkCopy(benchmark::State& state) {
    const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
    std::vector<std::uint8_t> out(kChunk);
    for (auto _ : state) {
        for (std::size_t sent = 0; sent < kStreamBytes; sent += kChunk) {
            std::vector<std::uint8_t> held(chunk.begin(), chunk.end());  // the queue keeps a copy too
            std::memcpy(out.data(), held.data(), kChunk);
            // Nothing reads `out`, so without this the compiler could drop the copies.
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamBytes));
}
BENCHMARK(BM_BareChunkCopy)->Unit(benchmark::kMillisecond);

constexpr std::size_t kMetaint = 16000;
// 10,000,000 / 16,000 is exactly 625, so the body holds 625 full stretches of audio, each followed
// by a title block.
constexpr std::size_t kBodyAudio = 10'000'000;

// 10 MB of audio with a title block after every 16000 bytes.
const std::string& icy_body() {
    static const std::string body = [] {
        const std::string title = "StreamTitle='Artist - Title';";
        // The first byte of a block gives its length in units of 16 bytes, rounded up. The title
        // has 29 characters: (29 + 15) / 16 = 2.
        std::string block(1, static_cast<char>((title.size() + 15) / 16));
        block += title;
        // Zero bytes fill the block to its announced length, here 1 + 32 = 33 bytes. The cast
        // through unsigned char keeps a length byte above 127 from turning negative where char is
        // signed.
        block.resize(1 + 16 * static_cast<std::size_t>(static_cast<unsigned char>(block[0])), '\0');
        std::string b;
        for (std::size_t done = 0; done < kBodyAudio; done += kMetaint) {
            b.append(std::min(kMetaint, kBodyAudio - done), 'a');
            b += block;
        }
        return b;
    }();
    return body;
}

void BM_IcySplit(benchmark::State& state) {
    const auto& body = icy_body();
    // The audio callback copies without a bounds check, so one metaint of spare room is kept
    // beyond the expected audio.
    std::string audio_out(kBodyAudio + kMetaint, '\0');
    for (auto _ : state) {
        // The body starts at a fresh stretch of audio on each pass, so the splitter has to start
        // anew too.
        audio::IcySplitter split(kMetaint);
        std::size_t at = 0, blocks = 0;
        std::string_view rest = body;
        while (!rest.empty()) {
            // substr() shortens the last piece by itself. Pieces of 16 KiB do not line up with the
            // 16,000-byte stretches, so title blocks fall at changing places within a piece and
            // may be cut in two by its end.
            const auto piece = rest.substr(0, kChunk);
            rest.remove_prefix(piece.size());
            split.feed(
                piece,
                [&](std::string_view a) {
                    std::memcpy(audio_out.data() + at, a.data(), a.size());
                    at += a.size();
                    return true;
                },
                [&](std::string_view) {
                    ++blocks;
                    return true;
                });
        }
        // An exact match is asked for: a smaller count means lost audio, a larger one that title
        // bytes slipped in.
        if (at != kBodyAudio) state.SkipWithError("audio lost");
        benchmark::DoNotOptimize(blocks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_IcySplit)->Unit(benchmark::kMillisecond);

// The title blocks are copied as well, 625 * 33 = 20,625 bytes more than the splitter has to
// write. The copy goes in steps of kChunk so that both walk the body in equal pieces.
void BM_PlainCopy(benchmark::State& state) {
    const auto& body = icy_body();
    std::string out(body.size(), '\0');
    for (auto _ : state) {
        for (std::size_t at = 0; at < body.size(); at += kChunk) {
            const auto n = std::min(kChunk, body.size() - at);
            std::memcpy(out.data() + at, body.data() + at, n);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

}  // namespace
