// The calling side of the paired devices, each beside a reference in the same run:
// - `find_peer_by_token` with 50 stored devices (what every peer API request pays to be
//   authorised) beside a bare SHA-256 of the token;
// - decoding a 100k-track `peer_library_tracks` answer (about 60 MB) and rewriting its
//   paths to "peer://" addresses beside a bare JSON parse of the same text. The peak
//   memory of each, above what the process held before, is reported as a multiple of the
//   text's size.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "lib/openssl/digest.hpp"
#include "peers/peer_library.hpp"
#include "peers/peer_records.hpp"
#include "process_memory.hpp"
#include "settings/settings_database.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::peers;

namespace {

// ------------------------------------------------------------------ token lookup

struct PeerList {
    test::TempDir dir;
    settings::SettingsDatabase db = settings::SettingsDatabase::open(dir.path());
    std::string last_token;

    PeerList() {
        std::vector<PeerRecord> peers;
        for (int i = 0; i < 50; ++i) {
            PeerRecord r;
            r.device_id = fmt::format("device-{:04}-{}", i, std::string(20, 'd'));
            r.name = fmt::format("Gerät {}", i);
            r.platform = "windows";
            r.hosts = {fmt::format("192.168.1.{}", i + 10), fmt::format("fe80::{:x}", i + 1), "host.local"};
            r.https_port = 4535;
            r.fingerprint = std::string(64, 'a');
            const auto token = fmt::format("token-{:04}-{}", i, std::string(22, 't'));
            r.incoming_hash = sha256_hex(token);
            r.cursor_in = 1000 + i;
            r.cursor_out = 2000 + i;
            r.feed_in = "0123456789abcdef";
            r.feed_out = "fedcba9876543210";
            r.paired_at = "2026-01-01T00:00:00.123+00:00";
            r.last_sync = "2026-01-02T00:00:00+00:00";
            peers.push_back(std::move(r));
            last_token = token;
        }
        if (!save_peers(db, peers)) throw std::runtime_error("cannot store the peers");
    }
};

PeerList& peer_list() {
    static PeerList p;
    return p;
}

// The worst case: the matching device is the last one stored.
void BM_FindPeerByToken(benchmark::State& state) {
    auto& p = peer_list();
    for (auto _ : state) {
        auto found = find_peer_by_token(p.db, p.last_token);
        if (!found) state.SkipWithError("no match");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_FindPeerByToken)->Unit(benchmark::kMicrosecond);

void BM_BareTokenDigest(benchmark::State& state) {
    auto& p = peer_list();
    for (auto _ : state) benchmark::DoNotOptimize(openssl::sha256_hex(p.last_token));
}
BENCHMARK(BM_BareTokenDigest)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------------ library answer

constexpr int kTracks = 100000;

const std::string& tracks_text() {
    static const std::string text = [] {
        std::vector<PeerTrack> tracks;
        tracks.reserve(kTracks);
        for (int i = 0; i < kTracks; ++i) {
            PeerTrack t;
            t.id = i + 1;
            t.path = fmt::format("D:\\Musik\\Sammlung\\Künstler {}\\Album {} ({})\\{:02} Titel Nummer {} (Remaster).flac",
                                 i % 5000, i % 20000, 1970 + i % 55, 1 + i % 14, i);
            t.title = fmt::format("Titel Nummer {} (Remaster)", i);
            t.artist = fmt::format("Künstler {}", i % 5000);
            t.album = fmt::format("Album {} ({})", i % 20000, 1970 + i % 55);
            if (i % 4 == 0) t.album_artist = t.artist;
            t.genre = fmt::format("Elektronische Musik {}", i % 40);
            t.year = 1970 + i % 55;
            t.track_number = 1 + i % 14;
            t.disc_number = 1;
            t.duration = 180.5 + i % 100;
            t.bitrate = 1011;
            t.sample_rate = 44100;
            t.channels = 2;
            t.file_size = 30000000 + i;
            t.date_added = "2026-01-01T00:00:00.123+00:00";
            t.date_modified = "2026-01-02T00:00:00.456+00:00";
            t.rating = static_cast<std::uint8_t>(i % 6);
            if (i % 4 != 3) t.audio_hash = fmt::format("{:016x}_{}", i * 2654435761u, 30000000 + i);
            if (i % 2 == 0) t.fp_id = fmt::format("fp-{}", i);
            tracks.push_back(std::move(t));
        }
        return peer_tracks_answer(tracks);
    }();
    return text;
}

// Runs `work` with the process's peak resident size reset first ("5" to clear_refs) and
// returns how far the peak rose above the size before, in bytes.
template <class F>
double peak_rise(F&& work) {
    // What an earlier run freed goes back first, or it would hide this run's peak.
    malloc_trim(0);
    mavelin::bench::reset_peak_resident();
    const long before = mavelin::bench::status_kib("VmRSS:");
    work();
    return static_cast<double>(mavelin::bench::status_kib("VmHWM:") - before) * 1024.0;
}

void report_memory(benchmark::State& state, double peak) {
    const auto size = static_cast<double>(tracks_text().size());
    state.counters["text_MiB"] = size / (1024.0 * 1024.0);
    state.counters["peak_rise_MiB"] = peak / (1024.0 * 1024.0);
    // The text itself is resident beside what the work adds.
    state.counters["peak_per_text"] = (peak + size) / size;
}

void BM_PeerLibraryTracksDecodeAndRewrite(benchmark::State& state) {
    const auto& text = tracks_text();
    double peak = 0;
    for (auto _ : state) {
        peak = std::max(peak, peak_rise([&] {
                            auto tracks = read_peer_tracks(text);
                            for (auto& t : tracks) t.path = peer_track_uri("device-0001", t.path);
                            if (tracks.size() != kTracks) state.SkipWithError("tracks missing");
                            benchmark::DoNotOptimize(tracks);
                        }));
    }
    report_memory(state, peak);
}
BENCHMARK(BM_PeerLibraryTracksDecodeAndRewrite)->Unit(benchmark::kMillisecond);

void BM_BareJsonParse(benchmark::State& state) {
    const auto& text = tracks_text();
    double peak = 0;
    for (auto _ : state) {
        peak = std::max(peak, peak_rise([&] {
                            auto v = json::parse(text);
                            if (v.size() != kTracks) state.SkipWithError("tracks missing");
                            benchmark::DoNotOptimize(v);
                        }));
    }
    report_memory(state, peak);
}
BENCHMARK(BM_BareJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace
