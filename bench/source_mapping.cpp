// The remote library sources' answer mappings and the local source's search, each beside
// a reference in the same run:
// - mapping a 50,000-track answer of Jellyfin, Plex and Subsonic (the source's decode and
//   the per-item mapping) beside the bare JSON parse of the same body (target: within 1.5x);
// - the local source's search on a 100k-track library.db (target: under 50 ms) beside the
//   bare LIKE statement it runs, stepped over the same rows.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "library/library_database.hpp"
#include "server/lan_server.hpp"
#include "server/ws_hub.hpp"
#include "settings/settings_database.hpp"
#include "sources/answer_fields.hpp"
#include "sources/jellyfin_source.hpp"
#include "sources/local_source.hpp"
#include "sources/plex_source.hpp"
#include "sources/source_http.hpp"
#include "sources/subsonic_source.hpp"
#include "library_bench_store.hpp"

using namespace mavelin;
using mavelin::bench::library_100k;
using mavelin::bench::read_all_rows;
using namespace mavelin::sources;

namespace {

// Sizes all three bodies and the items-per-second rate of the parse and mapping benchmarks. The
// Jellyfin and Plex bodies also spell 50000 out in their own text ("TotalRecordCount" and "size"),
// so a change here has to be made there too.
constexpr int kItems = 50'000;

// Members as the servers send them, including the ones the mappings skip, so the parse
// does the work a real answer asks of it.
const std::string& jellyfin_body() {
    // Built on the first call and kept for the process. The benchmarks fetch the body ahead of
    // their loops, so building it is never part of a measured time.
    static const std::string body = [] {
        std::string b = R"({"Items":[)";
        for (int i = 0; i < kItems; ++i) {
            if (i) b += ',';
            // Doubled braces are literal braces to fmt. Because 1000 divides 5000, an album keeps
            // one artist: items 1234 and 6234 both land on Album 1234 by Artist 234. Run times are
            // in ticks of 100 ns, so item 0 lasts 180 s and each later one 1 ms more.
            b += fmt::format(
                R"({{"Name":"Track {0}","ServerId":"5e1f","Id":"{0:032x}","RunTimeTicks":{1},"ProductionYear":{2},)"
                R"("IndexNumber":{3},"ParentIndexNumber":1,"IsFolder":false,"Type":"Audio","Artists":["Artist {4}"],)"
                R"("Album":"Album {5}","AlbumId":"a{5:031x}","AlbumArtist":"Artist {4}","AlbumArtistId":"b{4:031x}",)"
                R"("Genres":["Rock"],"Container":"flac","MediaSources":[{{"Id":"{0:032x}","Bitrate":{6},"Container":"flac"}}],)"
                R"("ImageTags":{{"Primary":"c0ffee"}},"UserData":{{"PlayCount":0,"IsFavorite":false}}}})",
                i, 1'800'000'000LL + i * 10'000LL, 1960 + i % 60, i % 14 + 1, i % 1000, i % 5000, 900'000 + i);
        }
        return b + R"(],"TotalRecordCount":50000,"StartIndex":0})";
    }();
    return body;
}

const std::string& plex_body() {
    static const std::string body = [] {
        std::string b = R"({"MediaContainer":{"size":50000,"Metadata":[)";
        for (int i = 0; i < kItems; ++i) {
            if (i) b += ',';
            // The three kinds of key share one number space without colliding: tracks take 0 to
            // 49,999, albums 100,000 to 104,999 and artists 200,000 to 200,999. Durations are in
            // milliseconds here, from 180,000 up.
            b += fmt::format(
                R"({{"ratingKey":"{0}","key":"/library/metadata/{0}","parentRatingKey":"{1}","grandparentRatingKey":"{2}",)"
                R"("type":"track","title":"Track {0}","grandparentTitle":"Artist {2}","parentTitle":"Album {1}",)"
                R"("index":{3},"parentIndex":1,"year":{4},"duration":{5},"thumb":"/library/metadata/{1}/thumb/1700000000",)"
                R"("Genre":[{{"tag":"Rock"}}],"Media":[{{"id":{0},"duration":{5},"bitrate":{6},"container":"flac",)"
                R"("Part":[{{"id":{0},"key":"/library/parts/{0}/file.flac","size":30000000}}]}}]}})",
                i, 100'000 + i % 5000, 200'000 + i % 1000, i % 14 + 1, 1960 + i % 60, 180'000 + i, 900 + i % 100);
        }
        return b + "]}}";
    }();
    return body;
}

const std::string& subsonic_body() {
    static const std::string body = [] {
        std::string b =
            R"({"subsonic-response":{"status":"ok","version":"1.16.1","type":"navidrome","searchResult3":{"song":[)";
        for (int i = 0; i < kItems; ++i) {
            if (i) b += ',';
            // Durations are whole seconds here, 180 to 299. The path pads the track number to two
            // digits: item 5001 wraps to album 1 and artist 1 as track 4, giving "Artist 1/Album
            // 1/04 Track 5001.flac".
            b += fmt::format(
                R"({{"id":"s{0}","parent":"al{1}","isDir":false,"title":"Track {0}","album":"Album {1}","artist":"Artist {2}",)"
                R"("track":{3},"discNumber":1,"year":{4},"genre":"Rock","coverArt":"al-{1}","size":30000000,)"
                R"("contentType":"audio/flac","suffix":"flac","duration":{5},"bitRate":{6},"samplingRate":44100,)"
                R"("path":"Artist {2}/Album {1}/{3:02} Track {0}.flac","albumId":"al{1}","artistId":"ar{2}","type":"music"}})",
                i, i % 5000, i % 1000, i % 14 + 1, 1960 + i % 60, 180 + i % 120, 900 + i % 100);
        }
        // Closes the song array, searchResult3, subsonic-response and the outer object, in that
        // order.
        return b + "]}}}";
    }();
    return body;
}

// Takes the function that yields the body, not the text itself, so registering the captures at
// program start builds nothing; a body is made only when a benchmark first needs it. Freeing the
// parsed tree falls inside the timing, as it does in the mapping benchmarks.
void BM_ParseReference(benchmark::State& state, const std::string& (*body)()) {
    const std::string& b = body();
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(b));
    state.SetItemsProcessed(state.iterations() * kItems);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(b.size()));
}
BENCHMARK_CAPTURE(BM_ParseReference, jellyfin, jellyfin_body)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseReference, plex, plex_body)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseReference, subsonic, subsonic_body)->Unit(benchmark::kMillisecond);

// Decodes the text again in every iteration, so its time divided by that of the jellyfin parse
// reference is the ratio the target speaks of.
void BM_MapJellyfin(benchmark::State& state) {
    const std::string& b = jellyfin_body();
    const JellyfinConfig config{.base_url = "http://127.0.0.1:8096", .user_id = "u1", .access_token = "tok"};
    for (auto _ : state) {
        const json answer = decode_body(b);
        // Starts empty each time without a reserve, so growing the vector and destroying the
        // tracks count towards the mapping.
        std::vector<SourceTrack> out;
        // The member name must match the one in the generated body: on a null pointer nothing is
        // mapped, yet the rate below still counts kItems.
        if (const json* items = array_member(answer, "Items"))
            for (const auto& i : *items) out.push_back(jellyfin_track_from_item(config, i));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_MapJellyfin)->Unit(benchmark::kMillisecond);

void BM_MapPlex(benchmark::State& state) {
    const std::string& b = plex_body();
    PlexConfig config;
    config.auth_token = "tok";
    config.server_url = "http://127.0.0.1:32400";
    for (auto _ : state) {
        const json answer = decode_body(b);
        std::vector<SourceTrack> out;
        // The path may lead to a value of another type, hence the array check before iterating.
        // Every generated entry has type "track", so the filter drops none and its comparison is
        // paid 50,000 times.
        if (const json* items = member_path(answer, {"MediaContainer", "Metadata"}); items && items->is_array())
            for (const auto& e : *items)
                if (text_member(e, "type") == "track") out.push_back(plex_track_from_metadata(config, e));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_MapPlex)->Unit(benchmark::kMillisecond);

// Every cover address is signed with a fresh salt and an MD5, as the protocol asks.
void BM_MapSubsonic(benchmark::State& state) {
    const std::string& b = subsonic_body();
    const SubsonicConfig config{.base_url = "http://127.0.0.1:4533", .username = "u", .password = "p"};
    for (auto _ : state) {
        const json answer = decode_body(b);
        std::vector<SourceTrack> out;
        // Goes down in two steps, first to the searchResult3 object, then to its song array; if
        // either is absent, the list stays empty.
        if (const json* r = member_path(answer, {"subsonic-response", "searchResult3"}))
            if (const json* songs = array_member(*r, "song"))
                for (const auto& s : *songs) out.push_back(subsonic_track_from_song(config, s));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_MapSubsonic)->Unit(benchmark::kMillisecond);

// The statement the library's search runs, stepped with every column read.
void BM_LocalSearchReference(benchmark::State& state, const char* query) {
    auto& lib = library_100k();
    // The text may stand anywhere in a column, so "Track 42" also finds "Track 420". The leading %
    // keeps an index from narrowing the LIKE to a range.
    const std::string pattern = std::string("%") + query + "%";
    for (auto _ : state) {
        std::size_t n = lib.db->locked([&](sqlite::Connection& c) {
            // Prepared anew in each iteration, so compiling the statement is part of the
            // reference. All four comparisons share ?1, which one bind fills.
            auto st = c.prepare(
                "SELECT * FROM library_tracks WHERE title LIKE ?1 OR artist LIKE ?1 OR album LIKE ?1 OR path LIKE ?1"
                " ORDER BY artist, album, track_number LIMIT 100");
            st.bind(1, pattern);
            return read_all_rows(st);
        });
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK_CAPTURE(BM_LocalSearchReference, hit, "Track 42")->Unit(benchmark::kMillisecond);
// With no match the LIMIT is never reached, so every row has to be tested against all four
// columns.
BENCHMARK_CAPTURE(BM_LocalSearchReference, miss, "no such words")->Unit(benchmark::kMillisecond);

void BM_LocalSearch(benchmark::State& state, const char* query) {
    auto& lib = library_100k();
    // A search reads the library only; the server its stream addresses come from never starts.
    server::LanServer lan(std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(lib.dir.path())),
                          std::make_shared<server::WsHub>(), server::LanHooks{});
    // The server object lives outside the loop: it outlives each source built on it, and its
    // set-up is not timed. Constructing the source is.
    for (auto _ : state) {
        LocalSource source(lan, lib.db);
        benchmark::DoNotOptimize(source.search(query, 100));
    }
}
// The query texts and the limit of 100 have to stay equal to those of the reference, or the two
// times no longer compare.
BENCHMARK_CAPTURE(BM_LocalSearch, hit, "Track 42")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LocalSearch, miss, "no such words")->Unit(benchmark::kMillisecond);

}  // namespace
