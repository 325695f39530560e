// The remote-library sources against fake servers on 127.0.0.1: stored connections, the
// factory's texts, each kind's requests, mappings and failure texts, and the commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "audio/audio_source.hpp"
#include "audio/http_range_reader.hpp"
#include "audio/metadata.hpp"
#include "core/base64.hpp"
#include "core/hex.hpp"
#include "lib/openssl/digest.hpp"
#include "sources/jellyfin_source.hpp"
#include "sources/lms_source.hpp"
#include "sources/local_source.hpp"
#include "sources/plex_signin.hpp"
#include "sources/plex_source.hpp"
#include "sources/source_config.hpp"
#include "sources/source_http.hpp"
#include "sources/source_reference.hpp"
#include "sources/subsonic_source.hpp"
#include "server/lan_fixture.hpp"
#include "fake_tls_service.hpp"
#include "sources_fixture.hpp"
#include "support/audio_fixtures.hpp"

using namespace mavelin;
using namespace mavelin::sources;
using test::json_reply;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// The value of `name` in the query of a request target.
std::string query_value(const std::string& target, const std::string& name) {
    std::smatch m;
    if (std::regex_search(target, m, std::regex("[?&]" + name + "=([^&]*)"))) return m[1];
    return "<missing>";
}

template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "<no error>";
}

}  // namespace

// ------------------------------------------------------------------ records and texts

TEST(SourceRecords, TrackWritesFifteenKeysInOrderAndNonFiniteDurationAsNull) {
    SourceTrack t;
    t.id = "1";
    t.title = "T";
    t.duration = std::nan("");
    const json j = t;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "artist", "album", "duration", "year", "genre",
                                              "track_number", "disc_number", "album_id", "artist_id",
                                              "cover_art_url", "bitrate", "sample_rate", "file_format"}));
    EXPECT_EQ(dump(j), R"({"id":"1","title":"T","artist":null,"album":null,"duration":null,"year":null,"genre":null,)"
                       R"("track_number":null,"disc_number":null,"album_id":null,"artist_id":null,)"
                       R"("cover_art_url":null,"bitrate":null,"sample_rate":null,"file_format":null})");
    EXPECT_EQ(dump(json(SourceTestResult{true, std::nullopt, "1", "Verbindung OK"})),
              R"({"ok":true,"server_name":null,"server_version":"1","message":"Verbindung OK"})");
}

TEST(SourceReferences, RoundTripAndStoredAddressesOfEarlierVersions) {
    using sources::credential_free_path;
    const auto ref = sources::source_reference("subsonic", "al/9 x?&");
    EXPECT_EQ(ref, "source://subsonic/al%2F9%20x%3F%26");
    EXPECT_EQ(sources::parse_source_reference(ref), (sources::SourceReference{"subsonic", "al/9 x?&"}));
    for (const char* bad : {"source://", "source:///1", "source://subsonic", "source://subsonic/", "/m/a.flac"})
        EXPECT_EQ(sources::parse_source_reference(bad), std::nullopt) << bad;
    EXPECT_EQ(sources::resolve_source_address("/m/a.flac").error(), "invalid source reference");

    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"http://h:4533/rest/stream?u=anna&t=abc&s=salt&v=1.16.1&c=Mavelin&f=json&id=al%2F9",
         "source://subsonic/al%2F9"},
        {"https://h/sub/rest/stream.view?id=7&u=anna&p=enc:7365", "source://subsonic/7"},
        {"http://h/Audio/t1/universal?UserId=u1&api_key=tok&MaxStreamingBitrate=1411000",
         "http://h/Audio/t1/universal?UserId=u1&MaxStreamingBitrate=1411000"},
        {"http://h/parts/1/file.flac?X-Plex-Token=tok", "http://h/parts/1/file.flac"},
        {"http://anna:secret@h/music/7/download", "http://h/music/7/download"},
        {"http://h/rest/getCoverArt?u=anna&t=abc&s=salt&id=3", "http://h/rest/getCoverArt?id=3"},
        // A server address typed with capitals signs its streams with them.
        {"Http://h:4533/rest/stream?u=anna&t=abc&s=salt&id=5", "source://subsonic/5"},
        {"HTTPS://anna:secret@h/music/7/download", "HTTPS://h/music/7/download"},
        // Nothing to remove: our own LAN addresses, radio streams, files, references.
        {"http://127.0.0.1:4533/stream?token=abc&ext=.flac", std::nullopt},
        {"http://radio.example/live?sid=1", std::nullopt},
        {"/m/u=1&t=2.flac", std::nullopt},
        {"source://subsonic/7", std::nullopt},
    };
    for (const auto& [stored, want] : cases) EXPECT_EQ(credential_free_path(stored), want) << stored;

    EXPECT_EQ(sources::credential_free_json(
                  R"({"tracks":[{"path":"http://h/rest/stream?u=a&t=b&s=c&id=1","title":"T"},{"path":"/m/x"}],"n":2})"),
              R"({"tracks":[{"path":"source://subsonic/1","title":"T"},{"path":"/m/x"}],"n":2})");
    EXPECT_EQ(sources::credential_free_json(R"({"tracks":[{"path":"/m/x"}]})"), std::nullopt);
    EXPECT_EQ(sources::credential_free_json("not json"), std::nullopt);
}

TEST(SourceRecords, ASavedPlaylistNestedBeyondTheJsonBoundIsLeftAsItIs) {
    // Deeper than any record of ours, with a signed address at the bottom: read as no JSON
    // (stored unchanged), where walking it overflowed the stack.
    const std::size_t depth = 200000;
    const std::string deep =
        std::string(depth, '[') + R"("http://h/rest/stream?u=a&t=b&s=c&id=1")" + std::string(depth, ']');
    EXPECT_EQ(sources::credential_free_json(deep), std::nullopt);
    // Within the bound the address is still freed.
    const std::string nested = std::string(100, '[') + R"("http://h/rest/stream?u=a&t=b&s=c&id=1")" + std::string(100, ']');
    EXPECT_EQ(sources::credential_free_json(nested),
              std::string(100, '[') + R"("source://subsonic/1")" + std::string(100, ']'));
}

TEST(SourceRecords, EscapingKeepsOnlyUnreservedBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"12 34/5", "12%2034%2F5"},
        {"AC/DC", "AC%2FDC"},
        {"dj al@home", "dj%20al%40home"},
        {"aZ09-._~", "aZ09-._~"},
        {"C:\\Music\\a b.flac", "C%3A%5CMusic%5Ca%20b.flac"},
        {"ä", "%C3%A4"},
        {"a+b&c=d", "a%2Bb%26c%3Dd"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

// ------------------------------------------------------------------ stored connections

using SourceConfigTest = test::SourcesTest;

TEST_F(SourceConfigTest, LoadingFollowsTheStoreThenTheSettingsFallback) {
    // Emby and Jellyfin share the record, not the key.
    store->put(secrets::kService, "source.jellyfin.config", R"({"base_url":"x","user_id":"u","access_token":"t"})");
    EXPECT_TRUE(load_source_config<JellyfinConfig>(db, "jellyfin"));
    EXPECT_FALSE(load_source_config<JellyfinConfig>(db, "emby"));

    // No entry and the empty text in the settings: not configured.
    db.set("source.subsonic.config", "");
    EXPECT_FALSE(load_source_config<SubsonicConfig>(db, "subsonic"));
    // A settings value that is not JSON: malformed, and left as it was.
    db.set("source.subsonic.config", "{nope");
    EXPECT_THAT(error_of([&] { (void)load_source_config<SubsonicConfig>(db, "subsonic"); }),
                StartsWith("subsonic config malformed: "));
    EXPECT_EQ(db.get("source.subsonic.config"), "{nope");
    // The credential store's entry wins over the settings value.
    store->put(secrets::kService, "source.subsonic.config", R"({"base_url":"a","username":"u","password":"p"})");
    EXPECT_EQ(load_source_config<SubsonicConfig>(db, "subsonic")->base_url, "a");
    // An unreadable store falls back to the settings.
    store->make_unreadable("source.subsonic.config");
    EXPECT_THAT(error_of([&] { (void)load_source_config<SubsonicConfig>(db, "subsonic"); }),
                StartsWith("subsonic config malformed: "));
}

TEST_F(SourceConfigTest, RecordFormsAndRefusals) {
    auto lms = [](std::string text) { return decode_config<LmsConfig>(text, "LmsConfig", 3); };
    EXPECT_EQ(lms(R"(["http://a",null,"p"])").password, "p");
    EXPECT_EQ(lms(R"({"base_url":"b","extra":1})").username, std::nullopt);
    const std::pair<std::string, std::string> bad[] = {
        {R"(["http://a"])", "invalid length 1, expected struct LmsConfig with 3 elements"},
        {R"({"username":"u"})", "missing field `base_url`"},
        {R"({"base_url":"a","base_url":"b"})", "duplicate"},
        {R"(7)", "expected struct LmsConfig"},
    };
    for (const auto& [text, part] : bad) EXPECT_THAT(error_of([&] { (void)lms(text); }), HasSubstr(part)) << text;
}

TEST_F(SourceConfigTest, ADamagedConnectionIsReportedWithoutItsPassword) {
    // Cut short, mistyped, with a stray byte, or a bare text: the reader's message names
    // where the fault is, but what it read there is the password the user sees on screen.
    const std::string damaged[] = {
        R"({"base_url":"http://h","username":"u","password":"hunter2)",
        R"({"base_url":"http://h","username":"u","password":"hunter2"x})",
        R"(["http://h","u","hunter2"] trailing)",
        "{\"base_url\":\"http://h\",\"username\":\"u\",\"password\":\"hunter2\x01\"}",
        "{\"base_url\":\"http://h\",\"username\":\"u\",\"password\":\"hunter2\xff\"}",
        R"("hunter2")",
    };
    for (const auto& text : damaged) {
        store->put(secrets::kService, "source.subsonic.config", text);
        const auto error = call("source_test", {{"kind", "subsonic"}}).error();
        EXPECT_THAT(error, StartsWith("subsonic config malformed: ")) << text;
        EXPECT_THAT(error, Not(HasSubstr("hunter2"))) << text;
    }
    // What the reader says about the place stays.
    store->put(secrets::kService, "source.subsonic.config", damaged[0]);
    EXPECT_THAT(call("source_test", {{"kind", "subsonic"}}).error(), HasSubstr("missing closing quote"));
    store->put(secrets::kService, "source.subsonic.config", damaged[5]);
    EXPECT_EQ(call("source_test", {{"kind", "subsonic"}}).error(),
              "subsonic config malformed: invalid type: string, expected struct SubsonicConfig");
}

TEST_F(SourceConfigTest, SavingWritesTheStoreOnlyAndEmptiesTheSettings) {
    db.set("source.lms.config", R"({"base_url":"old"})");
    save_source_config(db, "lms", LmsConfig{"http://h", std::nullopt, "pw"});
    EXPECT_EQ(stored("lms"), R"({"base_url":"http://h","username":null,"password":"pw"})");
    EXPECT_EQ(db.get("source.lms.config"), "");

    store->set_available(false);
    EXPECT_EQ(error_of([&] { save_source_config(db, "plex", PlexConfig{"t", "u"}); }),
              std::string(secrets::kStoreUnavailableText));
    EXPECT_EQ(db.get("source.plex.config"), std::nullopt);
}

// ------------------------------------------------------------------ factory and commands

using SourceCommandsTest = test::SourcesTest;

TEST_F(SourceCommandsTest, KindTextsAndNotConfiguredTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"LMS", "unbekannter source kind: LMS"},
        {"Jellyfin", "unbekannter source kind: Jellyfin"},
        {" plex", "unbekannter source kind:  plex"},
        {"lms", "LMS noch nicht konfiguriert"},
        {"plex", "Plex noch nicht konfiguriert"},
        {"emby", "Emby noch nicht konfiguriert"},
        {"jellyfin", "Jellyfin noch nicht konfiguriert"},
        {"subsonic", "Subsonic noch nicht konfiguriert"},
    };
    for (const auto& [kind, text] : cases) {
        EXPECT_EQ(call("source_test", {{"kind", kind}}).error(), text) << kind;
        EXPECT_EQ(call("source_search", {{"kind", kind}, {"query", "x"}, {"limit", 5}}).error(), text) << kind;
        EXPECT_EQ(call("source_stream_url", {{"kind", kind}, {"trackId", "1"}}).error(), text) << kind;
        EXPECT_EQ(sources::resolve_source_address(sources::source_reference(kind, "1")).error(), text) << kind;
    }
    // A negative or fractional limit fails in argument decoding.
    EXPECT_THAT(call("source_search", {{"kind", "local"}, {"query", "x"}, {"limit", -1}}).error(),
                StartsWith("invalid args `limit` for command `source_search`"));
    EXPECT_THAT(call("source_search", {{"kind", "local"}, {"query", "x"}, {"limit", 1.5}}).error(),
                StartsWith("invalid args `limit`"));
}

TEST_F(SourceCommandsTest, DisconnectMakesAKindUnconfiguredAgain) {
    store->put(secrets::kService, "source.subsonic.config", R"({"base_url":"a","username":"u","password":"p"})");
    db.set("source.subsonic.config", R"({"base_url":"old","username":"u","password":"p"})");
    auto a = call("source_disconnect", {{"kind", "subsonic"}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "null");
    EXPECT_EQ(stored("subsonic"), "<none>");
    EXPECT_EQ(db.get("source.subsonic.config"), "");
    EXPECT_EQ(call("source_test", {{"kind", "subsonic"}}).error(), "Subsonic noch nicht konfiguriert");

    // Any text, never configured, and without a credential store: still null.
    EXPECT_EQ(call("source_disconnect", {{"kind", "no such kind"}}).text, "null");
    store->set_available(false);
    EXPECT_EQ(call("source_disconnect", {{"kind", "plex"}}).text, "null");
    EXPECT_EQ(db.get("source.plex.config"), "");
}

TEST_F(SourceCommandsTest, ASignOutTheCredentialStoreRefusedIsNotAnsweredAsDone) {
    // The store reads the entry but will not remove it: the account would stay signed in.
    store->put(secrets::kService, "source.jellyfin.config", R"({"base_url":"a","username":"u","token":"t"})");
    store->refuse_removes(true);
    auto a = call("source_disconnect", {{"kind", "jellyfin"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error(), "keychain unavailable: the store refused the removal");
    EXPECT_NE(stored("jellyfin"), "<none>");

    // Once the store lets go, the same sign-out goes through.
    store->refuse_removes(false);
    ASSERT_TRUE(call("source_disconnect", {{"kind", "jellyfin"}}).ok);
    EXPECT_EQ(stored("jellyfin"), "<none>");
    EXPECT_EQ(call("source_test", {{"kind", "jellyfin"}}).error(), "Jellyfin noch nicht konfiguriert");
}

TEST_F(SourceCommandsTest, LocalKindStartsTheLanServer) {
    auto a = call("source_test", {{"kind", "local"}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value(), json::parse(R"({"ok":true,"server_name":"Local","server_version":"9.1.4",)"
                                     R"("message":"0 Tracks in der lokalen Bibliothek"})"));
    ASSERT_TRUE(lan->running());
    EXPECT_EQ(call("source_search", {{"kind", "local"}, {"query", ""}, {"limit", 0}}).text, "[]");
}

// ------------------------------------------------------------------ local

namespace {

library::LibraryTrack row(std::string path, std::optional<std::string> title, std::optional<std::string> artist,
                          std::optional<std::string> album, std::optional<std::int32_t> track = std::nullopt) {
    library::LibraryTrack t;
    t.path = std::move(path);
    t.title = std::move(title);
    t.artist = std::move(artist);
    t.album = std::move(album);
    t.track_number = track;
    t.year = 1999;
    t.duration = 215.5;
    t.bitrate = 320;
    t.sample_rate = 44100;
    return t;
}

}  // namespace

// An artist's album is dated by the earliest year of its tracks, as the library's album
// list dates it: a stored 0 or one below it (an older version's rows, another program's)
// is none, and the track that comes first does not decide it.
TEST_F(SourceCommandsTest, LocalSourceDatesAnAlbumByTheEarliestYearItsTracksCarry) {
    std::vector<library::LibraryTrack> rows = {row("/m/1.flac", "One", "A", "X", 1), row("/m/2.flac", "Two", "A", "X", 2),
                                               row("/m/3.flac", "Three", "A", "X", 3), row("/m/4.flac", "Four", "A", "Y", 1)};
    rows[0].year = 0;
    rows[1].year = 2005;
    rows[2].year = 2003;
    rows[3].year = -1;
    library->insert_scanned_tracks(rows, "2024-01-01T00:00:00Z");
    LocalSource source(*lan, library);
    const auto albums = source.artist_albums("A");
    ASSERT_EQ(albums.size(), 2u);
    EXPECT_EQ(albums[0].id, "A::X");
    EXPECT_EQ(albums[0].year, 2003);
    EXPECT_EQ(albums[1].id, "A::Y");
    EXPECT_EQ(albums[1].year, std::nullopt);
}

TEST_F(SourceCommandsTest, LocalSourceListsSearchesAndSplitsAlbumIds) {
    std::vector<library::LibraryTrack> rows = {
        row("/m/1.flac", "One", "A", "X::Y", 1), row("/m/2.flac", std::nullopt, "A", "X::Y", 2),
        row("/m/3.flac", "Three", "A", std::nullopt, 3), row("/m/4.flac", "Four", std::nullopt, "Solo"),
    };
    LocalSource source(*lan, library);
    library->insert_scanned_tracks(std::span(rows).first(1), "2024-01-01T00:00:00Z");
    EXPECT_EQ(source.test_connection().message, "1 Track in der lokalen Bibliothek");
    library->insert_scanned_tracks(rows, "2024-01-01T00:00:00Z");

    EXPECT_EQ(source.test_connection().message, "4 Tracks in der lokalen Bibliothek");
    auto artists = source.list_artists(10);
    ASSERT_EQ(artists.size(), 2u);
    EXPECT_EQ(artists[0], (SourceArtist{"A", "A", 1}));
    EXPECT_EQ(artists[1].id, "");
    EXPECT_TRUE(source.list_artists(0).empty());

    auto albums = source.artist_albums("A");
    ASSERT_EQ(albums.size(), 2u);
    EXPECT_EQ(albums[0].id, "A::Unknown Album");
    EXPECT_EQ(albums[1].id, "A::X::Y");
    EXPECT_EQ(source.artist_albums("")[0].id, "::Solo");

    // Split at the first "::": the album keeps the second one.
    auto tracks = source.album_tracks("A::X::Y");
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[1].title, "Untitled");
    EXPECT_EQ(tracks[1].album_id, "A::X::Y");
    EXPECT_EQ(tracks[1].artist_id, "A");
    EXPECT_EQ(tracks[1].bitrate, 320);
    EXPECT_TRUE(source.album_tracks("no separator").empty());

    auto found = source.search("m", 500);
    EXPECT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].album_id, std::nullopt);
    EXPECT_TRUE(source.search("m", 0).empty());
}

// Files tagged on a Mac spell "é" decomposed: beside its composed neighbours such an album
// was listed twice, and opening either gave only its own half.
TEST_F(SourceCommandsTest, LocalSourceKeepsAnAlbumInBothUnicodeFormsTogether) {
    std::vector<library::LibraryTrack> rows = {row("/m/1.flac", "One", "Beyonc\u00e9", "Caf\u00e9", 1),
                                               row("/m/2.flac", "Two", "Beyonce\u0301", "Cafe\u0301", 2)};
    library->insert_scanned_tracks(rows, "2024-01-01T00:00:00Z");
    LocalSource source(*lan, library);
    for (const std::string artist : {"Beyonc\u00e9", "Beyonce\u0301"}) {
        auto albums = source.artist_albums(artist);
        ASSERT_EQ(albums.size(), 1u) << artist;
        EXPECT_EQ(albums[0].title, "Caf\u00e9");
        EXPECT_EQ(source.album_tracks(albums[0].id).size(), 2u) << albums[0].id;
    }
}

// Each album an artist's page lists opens its tracks in the order they play: the entry for
// untagged tracks, an artist whose name ends in a colon, and a set ripped to one folder per
// disc without disc tags, whose discs' tracks each start at 1 again.
TEST_F(SourceCommandsTest, LocalSourceOpensEveryListedAlbumInItsOrder) {
    std::vector<library::LibraryTrack> rows = {
        row("/m/loose/1.flac", "Loose", "A", std::nullopt, 1),
        row("/m/loose/2.flac", "Named so", "A", "Unknown Album", 2),
        row("/m/w/1.flac", "Bunker", ":wumpscut:", "Bunkertor 7", 1),
        row("/m/Set/CD1/01.flac", "Z one", "A", "Set", 1), row("/m/Set/CD1/02.flac", "Z two", "A", "Set", 2),
        row("/m/Set/CD2/01.flac", "A one", "A", "Set", 1), row("/m/Set/CD2/02.flac", "A two", "A", "Set", 2),
    };
    library->insert_scanned_tracks(rows, "2024-01-01T00:00:00Z");
    LocalSource source(*lan, library);
    const auto titles = [&](std::string_view id) {
        std::vector<std::string> out;
        for (const auto& t : source.album_tracks(id)) out.push_back(t.title);
        return out;
    };
    const struct {
        std::string artist, album_id;
        std::vector<std::string> titles;
    } cases[] = {
        {"A", "A::Unknown Album", {"Loose", "Named so"}},
        {":wumpscut:", ":wumpscut:::Bunkertor 7", {"Bunker"}},
        {"A", "A::Set", {"Z one", "Z two", "A one", "A two"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> listed;
        for (const auto& a : source.artist_albums(c.artist)) listed.push_back(a.id);
        EXPECT_THAT(listed, Contains(c.album_id));
        EXPECT_EQ(titles(c.album_id), c.titles) << c.album_id;
    }
    const auto bunker = source.album_tracks(":wumpscut:::Bunkertor 7");
    ASSERT_EQ(bunker.size(), 1u);
    EXPECT_EQ(bunker[0].artist_id, ":wumpscut:");
    EXPECT_EQ(bunker[0].album_id, ":wumpscut:::Bunkertor 7");
    EXPECT_TRUE(source.album_tracks(":wumpscut:::Nothing").empty());
}

TEST_F(SourceCommandsTest, ALocalTrackFoundPlaysFromTheLanServer) {
    std::vector<float> samples(400, 0.25f);
    const auto file = dir / "a b.wav";
    test::write_wav_samples(file, samples, 8000, 1);
    std::ifstream in(file, std::ios::binary);
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    library->insert_scanned_tracks(std::vector{row(file.string(), "Song", "A", "X")}, "2024-01-01T00:00:00Z");

    auto found = call("source_search", {{"kind", "local"}, {"query", "Song"}, {"limit", 5}});
    ASSERT_TRUE(found.ok) << found.text;
    ASSERT_EQ(found.value().size(), 1u);
    const std::string id = found.value()[0]["id"];
    const auto address = played("local", id);
    ASSERT_TRUE(lan->running());
    ASSERT_THAT(address, StartsWith("http://")) << address;
    // Asked for on loopback: the LAN server serves the file itself under that address.
    const auto reply = test::raw_request(lan->running()->http_port, boost::beast::http::verb::get,
                                         address.substr(address.find('/', 7)));
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, content);

    // A reference to a file outside the library gets no address on the network.
    const auto outside = dir / "outside.wav";
    test::write_wav_samples(outside, samples, 8000, 1);
    const auto refused = sources::resolve_source_address(sources::source_reference("local", outside.string()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not in the library: " + outside.string());

    // A library that cannot be read says so: the track is not gone from it.
    library->locked([](sqlite::Connection& c) { c.exec("ALTER TABLE library_tracks RENAME TO elsewhere"); });
    const auto unread = sources::resolve_source_address(sources::source_reference("local", id));
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error().rfind("library not readable: ", 0), 0u) << unread.error();
    library->locked([](sqlite::Connection& c) { c.exec("ALTER TABLE elsewhere RENAME TO library_tracks"); });

    // A player still asking while the program ends, its library gone, finds no source.
    sources::install_source_address_resolver(
        std::make_shared<library::LibraryDatabase>((dir / "gone.db").string()), lan, settings);
    const auto late = sources::resolve_source_address(sources::source_reference("local", id));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "remote sources are not ready");
}

// ------------------------------------------------------------------ LMS

using LmsTest = test::SourcesTest;

TEST_F(LmsTest, RequestsBodiesAuthAndMappings) {
    test::FakeServer fake([](const test::HttpExchange& ex) {
        auto body = json::parse(ex.body);
        const std::string cmd = body["params"][1][0];
        if (cmd == "serverstatus") return json_reply({{"result", {{"version", "8.3"}, {"info", {{"server", "Box"}}}}}});
        if (cmd == "titles")
            return json_reply({{"result",
                                {{"titles_loop",
                                  {{{"id", 42}, {"year", "2001"}, {"bitrate", "320"}, {"duration", "215.5"}},
                                   {{"id", "42"}, {"title", ""}, {"bitrate", "320kbps"}, {"tracknum", 3}}, 7}}}}});
        if (cmd == "albums")
            return json_reply({{"result", {{"albums_loop", {{{"id", 1}, {"year", "2001"}, {"artwork_track_id", "9"}}}}}}});
        if (cmd == "artists") return json_reply({{"result", {{"artists_loop", {{"not", "a list"}}}}}});
        return json_reply({{"result", nullptr}});
    });
    LmsSource source({fake.base() + "//", "user", ""});
    EXPECT_EQ(source.display_name(), "LMS — " + fake.base() + "//");

    auto r = source.test_connection();
    EXPECT_EQ(r, (SourceTestResult{true, "Box", "8.3", "Verbindung OK"}));
    auto ex = fake.last();
    EXPECT_EQ(ex.target, "/jsonrpc.js");
    EXPECT_EQ(ex.body, R"({"id":1,"method":"slim.request","params":["",["serverstatus",0,1]]})");
    EXPECT_EQ(ex.headers["content-type"], "application/json");
    // An empty stored password still counts as present.
    EXPECT_EQ(ex.headers["authorization"], "Basic dXNlcjo=");

    auto tracks = source.album_tracks("a\"b");
    EXPECT_EQ(fake.last().body,
              R"({"id":1,"method":"slim.request","params":["",["titles",0,500,"album_id:a\"b","tags:a,l,d,y,t,r,K"]]})");
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[0].id, "42");
    EXPECT_EQ(tracks[1].id, "42");
    EXPECT_EQ(tracks[0].title, "Untitled");
    EXPECT_EQ(tracks[1].title, "");
    EXPECT_EQ(tracks[0].year, std::nullopt);
    EXPECT_EQ(tracks[0].bitrate, 320);
    EXPECT_EQ(tracks[1].bitrate, std::nullopt);
    EXPECT_EQ(tracks[0].duration, 215.5);
    EXPECT_EQ(tracks[1].track_number, 3);
    EXPECT_EQ(tracks[0].cover_art_url, fake.base() + "/music/42/cover.jpg");
    EXPECT_EQ(tracks[2].cover_art_url, fake.base() + "/music//cover.jpg");

    auto albums = source.artist_albums("5");
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0].year, 2001);
    EXPECT_EQ(albums[0].cover_art_url, fake.base() + "/music/9/cover.jpg");
    EXPECT_TRUE(source.list_artists(3).empty());
    // The account the RPC is asked with, an empty password too, signs the download.
    EXPECT_EQ(source.stream_url("7"), "http://user:@" + fake.base().substr(7) + "/music/7/download");

    // Basic authentication only with a non-empty user name and a password.
    for (LmsConfig c : {LmsConfig{fake.base(), "user", std::nullopt}, LmsConfig{fake.base(), "", "pw"}}) {
        (void)LmsSource(c).test_connection();
        EXPECT_EQ(fake.last().headers.count("authorization"), 0u);
    }
}

namespace {

// A fake of the server's two ways of finding tracks by a term: "search" answers each hit
// with its id and title alone, "titles" with a search term as the album listing does.
test::ServedReply lms_finds(const test::HttpExchange& ex) {
    const json command = json::parse(ex.body)["params"][1];
    const json waterloo = {{"id", 4711},      {"title", "Waterloo"}, {"artist", "ABBA"}, {"album", "Waterloo"},
                           {"duration", 169.4}, {"tracknum", 1},       {"bitrate", "320"}};
    const json cover = {{"id", 12}, {"title", "Waterloo"}, {"artist", "Doctor & The Medics"}, {"duration", "204"}};
    if (command[0] == "search")
        return json_reply({{"result",
                            {{"count", 3},
                             {"contributors_loop", {{{"contributor_id", 5}, {"contributor", "ABBA"}}}},
                             {"tracks_loop", {{{"track_id", 4711}, {"track", "Waterloo"}}, {{"track_id", 12}, {"track", "Waterloo"}}}}}}});
    if (command[0] == "titles" && command.size() > 3 && command[3] == "search:Waterloo")
        return json_reply({{"result", {{"count", 2}, {"titles_loop", {waterloo, cover}}}}});
    if (command[0] == "titles") return json_reply({{"result", {{"count", 0}}}});
    return json_reply({{"result", {{"version", "8.3"}}}});
}

}  // namespace

// Two recordings of one title are told apart by their artists, and the one chosen goes
// into the queue with its artist, album and length.
TEST_F(LmsTest, SearchHitsCarryTheirArtistAlbumAndLength) {
    test::FakeServer fake(lms_finds);
    LmsSource source({fake.base()});
    auto hits = source.search("Waterloo", 10);
    EXPECT_EQ(fake.last().body,
              R"({"id":1,"method":"slim.request","params":["",["titles",0,10,"search:Waterloo","tags:a,l,d,y,t,r,K"]]})");
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].id, "4711");
    EXPECT_EQ(hits[0].title, "Waterloo");
    EXPECT_EQ(hits[0].artist, "ABBA");
    EXPECT_EQ(hits[0].album, "Waterloo");
    EXPECT_EQ(hits[0].duration, 169.4);
    EXPECT_EQ(hits[0].cover_art_url, fake.base() + "/music/4711/cover.jpg");
    EXPECT_EQ(hits[1].artist, "Doctor & The Medics");
    EXPECT_EQ(hits[1].duration, 204.0);
    EXPECT_TRUE(source.search("Nothing", 10).empty());

    call("configure_lms", {{"baseUrl", fake.base()}});
    auto found = call("source_search", {{"kind", "lms"}, {"query", "Waterloo"}, {"limit", 50}});
    ASSERT_TRUE(found.ok) << found.text;
    EXPECT_EQ(found.value()[1]["artist"], "Doctor & The Medics");
    EXPECT_EQ(played("lms", found.value()[0]["id"].get<std::string>()), fake.base() + "/music/4711/download");
}

// A server with a password guards its downloads as it does its RPC: a track found with
// the account must play with it too, and the account goes to that server only.
TEST_F(LmsTest, AProtectedServersTracksPlayWithItsAccount) {
    const std::string user = "dj al", password = "pä:ss@";
    const std::string pair = user + ":" + password;
    const std::string basic =
        "Basic " + base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
    test::FakeServer fake([&](const test::HttpExchange& ex) -> test::ServedReply {
        if (ex.headers.count("authorization") == 0 || ex.headers.at("authorization") != basic) return {401, {}, ""};
        if (ex.target == "/music/4711/download") return {200, {{"Content-Type", "audio/flac"}}, "fLaC-bytes"};
        if (ex.target != "/jsonrpc.js") return {404, {}, ""};
        return lms_finds(ex);
    });
    ASSERT_TRUE(call("configure_lms", {{"baseUrl", fake.base()}, {"username", user}, {"password", password}}).ok);
    auto found = call("source_search", {{"kind", "lms"}, {"query", "Waterloo"}, {"limit", 50}});
    ASSERT_TRUE(found.ok) << found.text;
    ASSERT_EQ(found.value().size(), 2u) << found.text;

    const std::string address = played("lms", found.value()[0]["id"].get<std::string>());
    audio::HttpRangeReader reader(address);
    EXPECT_EQ(reader.size(), 10u);
    // Only the track's address carries the account; what is kept is its reference.
    EXPECT_EQ(call("source_stream_url", {{"kind", "lms"}, {"trackId", "4711"}}).value(), "source://lms/4711");

    // Without an account the address is the server's own.
    EXPECT_EQ(LmsSource({fake.base()}).stream_url("7"), fake.base() + "/music/7/download");
}

// A server behind a proxy that insists on HTTPS answers its plain address with a redirect
// to https on the same host: the account goes along, encrypted, as it does to Plex and
// Jellyfin. Without it a protected server answered 401 to every request.
TEST_F(LmsTest, AProtectedServerMovedToHttpsKeepsItsAccount) {
    const std::string basic = "Basic " + base64_encode(std::span(reinterpret_cast<const std::uint8_t*>("al:pw"), 5));
    test::TempDir certs;
    test::FakeTlsService tls(certs, [&](const test::FakeTlsService::Seen& s) -> std::pair<int, json> {
        const auto auth = s.headers.find("authorization");
        if (auth == s.headers.end() || auth->second != basic) return {401, json::object()};
        return {200, {{"result", {{"version", "8.3"}, {"info", {{"server", "Keller"}}}}}}};
    });
    test::EnvGuard ca{"MAVELIN_EXTRA_CA_FILE", tls.ca_file().c_str()};
    test::FakeServer plain([&](const test::HttpExchange& ex) -> test::ServedReply {
        return {308, {{"Location", tls.url() + ex.target}}, ""};
    });
    const std::string address = "http://localhost:" + std::to_string(plain.port());
    const auto r = LmsSource({address, "al", "pw"}).test_connection();
    EXPECT_EQ(r.server_name, "Keller");
    const auto seen = tls.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/jsonrpc.js");
}

TEST_F(LmsTest, FailureTextsAndConfigure) {
    test::FakeServer fake([](const test::HttpExchange&) { return json_reply({{"error", 1}}, 401); });
    LmsSource source({fake.base()});
    EXPECT_EQ(error_of([&] { (void)source.test_connection(); }), "LMS HTTP 401 Unauthorized");
    fake.set([](const test::HttpExchange&) { return json_reply({{"error", 1}}); });
    EXPECT_EQ(error_of([&] { (void)source.test_connection(); }), "LMS response has no result");
    fake.set([](const test::HttpExchange&) { return json_reply({{"result", nullptr}}); });
    EXPECT_EQ(source.test_connection(), (SourceTestResult{true, std::nullopt, "?", "Verbindung OK"}));

    auto a = call("configure_lms", {{"baseUrl", fake.base() + "///"}, {"username", ""}, {"password", nullptr}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(stored("lms"), R"({"base_url":")" + fake.base() + R"(","username":null,"password":null})");

    // An unreachable server is named as such, and the stored connection stays.
    auto dead = call("configure_lms", {{"baseUrl", "http://127.0.0.1:1"}});
    EXPECT_EQ(dead.error(), "http://127.0.0.1:1 ist nicht erreichbar");
    EXPECT_THAT(stored("lms"), HasSubstr(fake.base()));
    ASSERT_TRUE(call("source_test", {{"kind", "lms"}}).ok);
}

// A server that refuses the connection, on every kind: the user reads that it cannot be
// reached, in the words the views translate, not the HTTP library's own.
TEST(SourceTransport, AServerNeverReachedIsNamedNotReachable) {
    const std::string dead = "http://127.0.0.1:1";
    const std::vector<std::pair<const char*, std::function<void()>>> kinds = {
        {"subsonic", [&] { (void)SubsonicSource({dead, "u", "p"}).test_connection(); }},
        {"lms", [&] { (void)LmsSource({dead}).test_connection(); }},
        {"jellyfin", [&] { (void)JellyfinSource({dead, "user", "token"}, false, "d").test_connection(); }},
        {"emby sign-in", [&] { (void)jellyfin_authenticate(dead + "/", "u", "p", "d"); }},
        {"plex", [&] { (void)PlexSource({"token", dead}).test_connection(); }},
    };
    for (const auto& [kind, run] : kinds) EXPECT_EQ(error_of(run), dead + " ist nicht erreichbar") << kind;

    // An address typed with the account before the host (a proxy's own sign-in) is named
    // without it: the text stands in the view.
    const std::string with_account = "http://anna:geheim@127.0.0.1:1";
    const std::vector<std::pair<const char*, std::function<void()>>> typed = {
        {"subsonic", [&] { (void)SubsonicSource({with_account, "u", "p"}).test_connection(); }},
        {"lms", [&] { (void)LmsSource({with_account}).test_connection(); }},
        {"jellyfin sign-in", [&] { (void)jellyfin_authenticate(with_account, "u", "p", "d"); }},
    };
    for (const auto& [kind, run] : typed) EXPECT_EQ(error_of(run), dead + " ist nicht erreichbar") << kind;
}

// A plain HTTP server that answers whatever arrives with a 400, as a music server does when
// a TLS greeting reaches its plain port.
class PlainOnlyHost {
public:
    PlainOnlyHost() {
        thread_ = std::thread([this] {
            for (int c; (c = ::accept(listener_.fd(), nullptr, nullptr)) >= 0;) {
                char buf[4096];
                (void)::recv(c, buf, sizeof buf, 0);
                static constexpr std::string_view kAnswer =
                    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~PlainOnlyHost() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    int port() const noexcept { return listener_.port(); }

private:
    test::LoopbackListener listener_;
    std::thread thread_;
};

// A server of plain HTTP typed with "https://" (the form's example is an HTTPS address, a
// home server often speaks HTTP only): it is there and answers, so "not reachable" sent the
// user looking at the network; the text names what to change.
TEST(SourceTransport, AnHttpsAddressOfAPlainServerSaysToTryHttp) {
    PlainOnlyHost plain;
    const std::string typed = "https://127.0.0.1:" + std::to_string(plain.port());
    const std::vector<std::pair<const char*, std::function<void()>>> kinds = {
        {"subsonic", [&] { (void)SubsonicSource({typed, "u", "p"}).test_connection(); }},
        {"lms", [&] { (void)LmsSource({typed}).test_connection(); }},
        {"jellyfin sign-in", [&] { (void)jellyfin_authenticate(typed, "u", "p", "d"); }},
        {"plex", [&] { (void)PlexSource({"token", typed}).test_connection(); }},
    };
    for (const auto& [kind, run] : kinds)
        EXPECT_EQ(error_of(run), "Keine verschlüsselte Verbindung zu " + typed + " (läuft der Server nur mit http://?)")
            << kind;
}

// A server that takes the connection and then keeps silent past the time-out (one still
// starting, or a search too slow for it) was called not reachable, which sent the user
// checking the address and the network of a server that is there.
TEST(SourceTransport, AServerThatTakesTheConnectionAndKeepsSilentDidNotAnswerInTime) {
    test::LoopbackListener silent;
    const std::string base = "http://127.0.0.1:" + std::to_string(silent.port());
    const auto client = source_client(std::chrono::milliseconds(300));
    net::Request request;
    request.url = base + "/rest/ping";
    std::string text = "<answered>";
    try {
        (void)client.send(request);
    } catch (const net::HttpError& e) {
        text = transport_error(e, base, "ping: ").what();
    }
    EXPECT_EQ(text, base + " antwortet nicht rechtzeitig");
}

// ------------------------------------------------------------------ Plex

namespace {

json plex_track(json extra) {
    json t = {{"type", "track"}, {"ratingKey", "11"}, {"title", "Song"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) t[it.key()] = it.value();
    return t;
}

}  // namespace

using PlexTest = test::SourcesTest;

TEST_F(PlexTest, PathsHeadersAndMappings) {
    test::FakeServer fake([](const test::HttpExchange& ex) {
        if (ex.target == "/") return json_reply({{"MediaContainer", {{"version", "1.40"}}}});
        if (ex.target.starts_with("/search"))
            return json_reply(
                {{"MediaContainer",
                  {{"Metadata",
                    {{{"type", "artist"}, {"ratingKey", "1"}}, {{"type", "album"}},
                     plex_track({{"duration", 215000}, {"Media", {{{"bitrate", 1411}, {"container", "flac"}}}}}),
                     plex_track({{"ratingKey", 42}, {"duration", 215000.0}, {"thumb", "/t/1"},
                                 {"Genre", {{{"tag", "Rock"}}}}})}}}}});
        if (ex.target == "/library/metadata/12%2034%2F5")
            return json_reply({{"MediaContainer",
                                {{"Metadata", {{{"Media", {{{"Part", json::array()}}, {{"Part", {{{"key", "/p"}}}}}}}}}}}}});
        if (ex.target == "/library/metadata/ok")
            return json_reply({{"MediaContainer", {{"Metadata", {{{"Media", {{{"Part", {{{"key", "/parts/1/file.flac"}}}}}}}}}}}}});
        return json_reply(json::object());
    });
    PlexConfig config{"to ken/", fake.base(), "Home", std::nullopt, std::nullopt};
    PlexSource source(config);
    EXPECT_EQ(source.display_name(), "Plex — Home");
    EXPECT_EQ(PlexSource({"t", "http://s:1"}).display_name(), "Plex — http://s:1");

    auto r = source.test_connection();
    EXPECT_EQ(r, (SourceTestResult{true, "Home", "1.40", "Verbindung OK"}));
    // The header carries the token as stored; addresses carry it escaped.
    EXPECT_EQ(fake.last().headers["x-plex-token"], "to ken/");
    EXPECT_EQ(fake.last().headers["accept"], "application/json");

    auto found = source.search("AC/DC", 20);
    EXPECT_EQ(fake.last().target, "/search?query=AC%2FDC&limit=20");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].duration, 215.0);
    EXPECT_EQ(found[0].bitrate, 1411);
    EXPECT_EQ(found[0].file_format, "flac");
    EXPECT_EQ(found[1].id, "");
    EXPECT_EQ(found[1].duration, std::nullopt);
    EXPECT_EQ(found[1].bitrate, std::nullopt);
    EXPECT_EQ(found[1].genre, "Rock");
    EXPECT_EQ(found[1].cover_art_url, fake.base() + "/t/1?X-Plex-Token=to%20ken%2F");

    EXPECT_EQ(error_of([&] { (void)source.stream_url("12 34/5"); }), "Keine Audio-Part gefunden");
    EXPECT_EQ(source.stream_url("ok"), fake.base() + "/parts/1/file.flac?X-Plex-Token=to%20ken%2F");
    EXPECT_EQ(error_of([&] { (void)source.stream_url("none"); }), "Keine Audio-Part gefunden");
    EXPECT_TRUE(source.album_tracks("a-b.c_d~").empty());
    EXPECT_EQ(fake.last().target, "/library/metadata/a-b.c_d~/children");

    const auto before = fake.seen().size();
    EXPECT_EQ(error_of([&] { (void)source.list_artists(5); }), "Kein Music-Section auf diesem Server");
    EXPECT_EQ(fake.seen().size(), before);
    config.music_section_id = "3";
    (void)PlexSource(config).list_artists(5);
    EXPECT_EQ(fake.last().target, "/library/sections/3/all?type=8&X-Plex-Container-Size=5&X-Plex-Container-Start=0");

    fake.set([](const test::HttpExchange&) { return json_reply(json::object(), 401); });
    EXPECT_EQ(error_of([&] { (void)source.test_connection(); }), "/ HTTP 401 Unauthorized");
}

// A server that answers every match whatever the limit still gives the caller at most
// that many tracks, counted among the tracks alone.
TEST_F(PlexTest, SearchGivesAtMostTheLimitWhenTheServerSendsMore) {
    test::FakeServer fake([](const test::HttpExchange&) {
        json entries = json::array({{{"type", "artist"}, {"ratingKey", "1"}}});
        for (int i = 0; i < 5; ++i) entries.push_back(plex_track({{"ratingKey", std::to_string(10 + i)}}));
        return json_reply({{"MediaContainer", {{"Metadata", entries}}}});
    });
    PlexSource source({"t", fake.base()});
    for (std::uint64_t limit : {0u, 1u, 2u, 5u, 50u}) {
        const auto hits = source.search("a", limit);
        ASSERT_EQ(hits.size(), std::min<std::uint64_t>(limit, 5)) << limit;
        if (!hits.empty()) {
            EXPECT_EQ(hits[0].id, "10") << limit;
        }
    }
}

// The server writes a track's album artist as "grandparentTitle" and, where the track's
// own artist differs (a compilation), that one as "originalTitle": the hit and its play
// are by the singer, not by "Various Artists".
TEST(PlexMappings, ATrackIsByItsOwnArtistWhereTheAlbumsDiffers) {
    const PlexConfig config{"t", "http://s:1"};
    struct Case {
        json entry;
        std::optional<std::string> artist;
    } cases[] = {
        {plex_track({{"grandparentTitle", "Various Artists"}, {"originalTitle", "Nena"}}), "Nena"},
        {plex_track({{"grandparentTitle", "Nena"}}), "Nena"},
        {plex_track({{"grandparentTitle", "Nena"}, {"originalTitle", ""}}), "Nena"},
        {plex_track({{"grandparentTitle", "Nena"}, {"originalTitle", nullptr}}), "Nena"},
        {plex_track({{"originalTitle", "Nena"}}), "Nena"},
        {plex_track(json::object()), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto track = plex_track_from_metadata(config, c.entry);
        EXPECT_EQ(track.artist, c.artist) << c.entry.dump();
    }
}

TEST_F(PlexTest, TokenRequestsFollowNoRedirectToAnotherServer) {
    test::FakeServer other([](const test::HttpExchange&) { return json_reply({{"MediaContainer", json::object()}}); });
    test::FakeServer fake([&](const test::HttpExchange& ex) -> test::ServedReply {
        if (ex.target == "/") return {302, {{"Location", "/same"}}, ""};
        if (ex.target == "/same") return json_reply({{"MediaContainer", {{"friendlyName", "Same"}}}});
        return {302, {{"Location", other.base() + "/stolen"}}, ""};
    });
    PlexSource source({"secret", fake.base()});
    EXPECT_EQ(source.test_connection().server_name, "Same");
    EXPECT_EQ(error_of([&] { (void)source.search("x", 1); }), "/search?query=x&limit=1 HTTP 302 Found");
    EXPECT_TRUE(other.seen().empty());

    // A stored token that could end its header line is never sent.
    PlexSource broken({"a\r\nX-Evil: 1", fake.base()});
    const auto before = fake.seen().size();
    EXPECT_EQ(error_of([&] { (void)broken.test_connection(); }), "X-Plex-Token: invalid value");
    EXPECT_EQ(fake.seen().size(), before);
}

TEST(PlexSignIn, ServerChoiceAndMusicSection) {
    auto res = [](json provides, json owned, json connections, json extra = json::object()) {
        json r = {{"provides", provides}, {"owned", owned}, {"connections", connections}};
        for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
        return r;
    };
    json remote = {{"local", false}, {"uri", "http://remote:1"}};
    json local = {{"local", true}, {"uri", "http://local:1"}};
    json text_local = {{"local", "true"}, {"uri", "http://textlocal:1"}};
    struct Case {
        json resources;
        std::optional<std::string> uri;
    } cases[] = {
        {json::array({res("server", false, {local}), res("server", true, {remote})}), "http://remote:1"},
        {json::array({res("client,player", true, {local}), res("client,server", true, {remote, local})}),
         "http://local:1"},
        {json::array({res("server", true, {text_local, remote})}), "http://textlocal:1"},
        {json::array({res("server", true, json::array()), res("server", true, {{{"local", true}}, remote}),
                      res("server", true, {remote})}),
         "http://remote:1"},
        {json::array({res("server", "true", {local}), res(nullptr, true, {local})}), std::nullopt},
        {json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto chosen = choose_plex_server(c.resources);
        EXPECT_EQ(chosen ? std::optional(chosen->uri) : std::nullopt, c.uri) << c.resources.dump();
    }
    auto unnamed = choose_plex_server(json::array({res("server", true, {remote})}));
    EXPECT_EQ(unnamed->name, "Plex");
    EXPECT_EQ(unnamed->version, "?");

    json sections = {{"MediaContainer",
                      {{"Directory", {{{"type", "movie"}, {"key", "1"}}, {{"type", "artist"}, {"key", "3"}},
                                      {{"type", "artist"}, {"key", "7"}}}}}}};
    EXPECT_EQ(plex_music_section(sections), "3");
    EXPECT_EQ(plex_music_section({{"MediaContainer", {{"Directory", {{{"type", "artist"}, {"key", 3}}}}}}}), std::nullopt);
    EXPECT_EQ(plex_music_section(json::object()), std::nullopt);
}

// ------------------------------------------------------------------ Jellyfin and Emby

using JellyfinTest = test::SourcesTest;

TEST_F(JellyfinTest, SignInStoresUnderItsOwnKindAndRefusesBadAnswers) {
    json answer = {{"AccessToken", "tok"}, {"User", {{"Id", "u+1"}}}, {"ServerName", "JF"}};
    int status = 200;
    test::FakeServer fake([&](const test::HttpExchange& ex) -> test::ServedReply {
        if (ex.target == "/Users/AuthenticateByName") return json_reply(answer, status);
        if (ex.target == "/System/Info") return json_reply({{"Version", "10.9"}});
        return json_reply({{"Items", {{{"Id", "t1"}, {"RunTimeTicks", 2000000000}, {"Artists", {"A", "B"}},
                                        {"MediaSources", {{{"Bitrate", 320000}}}}, {"Container", "mp3"}},
                                       {{"RunTimeTicks", 1.5}, {"Artists", json::array()},
                                        {"MediaSources", {{{"Bitrate", 999}}}}}}}});
    });
    auto a = call("configure_emby", {{"baseUrl", fake.base() + "//"}, {"username", "me"}, {"password", ""}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value(), json::parse(R"({"ok":true,"server_name":"JF","server_version":null,"message":"Login erfolgreich"})"));
    auto ex = fake.last();
    EXPECT_EQ(ex.target, "/Users/AuthenticateByName");
    EXPECT_EQ(ex.body, R"({"Pw":"","Username":"me"})");
    const std::string device_id = "mavelin-v4-" + *settings->get("sync.device_id");
    EXPECT_EQ(ex.headers["x-emby-authorization"],
              R"(MediaBrowser Client="Mavelin", Device="Desktop", DeviceId=")" + device_id + R"(", Version="4.0.0")");
    EXPECT_EQ(ex.headers.count("x-emby-token"), 0u);
    EXPECT_EQ(stored("jellyfin"), "<none>");
    EXPECT_THAT(stored("emby"), HasSubstr(R"("access_token":"tok")"));
    EXPECT_EQ(call("source_test", {{"kind", "jellyfin"}}).error(), "Jellyfin noch nicht konfiguriert");

    auto test_answer = call("source_test", {{"kind", "emby"}});
    EXPECT_EQ(test_answer.value(), json::parse(R"({"ok":true,"server_name":"JF","server_version":"10.9","message":"Verbindung OK"})"));
    EXPECT_EQ(fake.last().headers["x-emby-authorization"],
              R"(MediaBrowser Token="tok", Client="Mavelin", Device="Desktop", DeviceId=")" + device_id + R"(", Version="4.0.0")");
    EXPECT_EQ(fake.last().headers["x-emby-token"], "tok");

    auto found = call("source_search", {{"kind", "emby"}, {"query", "a b/c"}, {"limit", 9}}).value();
    EXPECT_EQ(fake.last().target, "/Users/u+1/Items?SearchTerm=a%20b%2Fc&IncludeItemTypes=Audio&Recursive=true&Limit=9");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]["duration"], 200.0);
    EXPECT_EQ(found[0]["artist"], "A");
    EXPECT_EQ(found[0]["bitrate"], 320);
    EXPECT_EQ(found[0]["file_format"], "mp3");
    EXPECT_EQ(found[1]["title"], "Untitled");
    EXPECT_EQ(found[1]["duration"], nullptr);
    EXPECT_EQ(found[1]["artist"], nullptr);
    EXPECT_EQ(found[1]["bitrate"], 0);
    EXPECT_EQ(found[1]["cover_art_url"], fake.base() + "/Items//Images/Primary?api_key=tok");
    EXPECT_EQ(played("emby", "t/1"),
              fake.base() + "/Audio/t%2F1/universal?UserId=u%2B1&api_key=tok&MaxStreamingBitrate=1411000&Container=" +
                  percent_encode("mp3,flac,ogg|vorbis,m4a|aac|alac,mp4|aac|alac,aac,wav,aiff"));

    const std::pair<json, std::string> bad[] = {
        {json{{"User", {{"Id", "u"}}}}, "missing AccessToken"},
        {json{{"AccessToken", "t"}}, "missing User.Id"},
        {json{{"AccessToken", "t"}, {"User", {{"Id", 5}}}}, "missing User.Id"},
        {json{{"AccessToken", "t\r\nX-Evil: 1"}, {"User", {{"Id", "u"}}}}, "invalid AccessToken"},
    };
    for (const auto& [body, text] : bad) {
        answer = body;
        EXPECT_EQ(call("configure_jellyfin", {{"baseUrl", fake.base()}, {"username", "me"}, {"password", "pw"}}).error(), text);
    }
    status = 401;
    answer = {{"ErrorMessage", "Falsch"}};
    EXPECT_EQ(call("configure_emby", {{"baseUrl", fake.base()}, {"username", "me"}, {"password", "pw"}}).error(),
              "401 Unauthorized: Falsch");
    answer = json::object();
    EXPECT_EQ(call("configure_emby", {{"baseUrl", fake.base()}, {"username", "me"}, {"password", "pw"}}).error(),
              "401 Unauthorized: auth failed");
    // Failed sign-ins kept the connection stored before, and stored no other.
    EXPECT_THAT(stored("emby"), HasSubstr(R"("access_token":"tok")"));
    EXPECT_EQ(stored("jellyfin"), "<none>");
}

// A wrong password is a wrong password whatever the body of the refusal: Emby writes a
// sentence of plain text, Jellyfin nothing at all.
TEST_F(JellyfinTest, RefusedSignInIsReportedByItsStatusWhateverItsBody) {
    std::string body;
    test::FakeServer fake([&](const test::HttpExchange&) { return test::ServedReply{401, {}, body}; });
    const std::pair<std::string, std::string> cases[] = {
        {"Invalid username or password entered.", "401 Unauthorized: auth failed"},
        {"", "401 Unauthorized: auth failed"},
        {R"({"ErrorMessage":"Falsch"})", "401 Unauthorized: Falsch"},
    };
    for (const auto& [reply, text] : cases) {
        body = reply;
        EXPECT_EQ(call("configure_emby", {{"baseUrl", fake.base()}, {"username", "me"}, {"password", "pw"}}).error(), text)
            << reply;
    }
    EXPECT_EQ(stored("emby"), "<none>");
}

TEST_F(JellyfinTest, SignInSendsThePasswordToNoServerItIsRedirectedTo) {
    test::FakeServer elsewhere([](const test::HttpExchange&) {
        return json_reply({{"AccessToken", "tok"}, {"User", {{"Id", "u"}}}});
    });
    test::FakeServer typed([&](const test::HttpExchange& ex) -> test::ServedReply {
        return {308, {{"Location", elsewhere.base() + ex.target}}, ""};
    });
    EXPECT_EQ(call("configure_jellyfin", {{"baseUrl", typed.base()}, {"username", "me"}, {"password", "pw"}}).error(),
              "308 Permanent Redirect: auth failed");
    EXPECT_TRUE(elsewhere.seen().empty());
    EXPECT_EQ(stored("jellyfin"), "<none>");
}

// The server keeps one sign-in per user and device id and ends the user's earlier ones of
// that id at each sign-in: a second computer signing in to the same account leaves this
// one signed in, and signing in again here replaces only this one's own.
TEST_F(JellyfinTest, ASignInOnAnotherComputerLeavesThisOneSignedIn) {
    std::mutex mutex;
    std::map<std::string, std::string> token_of_device;
    int issued = 0;
    test::FakeServer fake([&](const test::HttpExchange& ex) -> test::ServedReply {
        const std::string auth = ex.headers.count("x-emby-authorization") ? ex.headers.at("x-emby-authorization") : "";
        std::smatch device;
        if (!std::regex_search(auth, device, std::regex(R"re(DeviceId="([^"]+)")re"))) return {400, {}, ""};
        std::lock_guard lock(mutex);
        if (ex.target == "/Users/AuthenticateByName") {
            const std::string token = "tok" + std::to_string(++issued);
            token_of_device[device[1]] = token;
            return json_reply({{"AccessToken", token}, {"User", {{"Id", "u"}}}});
        }
        const std::string token = ex.headers.count("x-emby-token") ? ex.headers.at("x-emby-token") : "";
        for (const auto& [id, live] : token_of_device)
            if (live == token) return json_reply({{"ServerName", "JF"}});
        return {401, {}, ""};
    });
    ASSERT_TRUE(call("configure_jellyfin", {{"baseUrl", fake.base()}, {"username", "me"}, {"password", "pw"}}).ok);

    // Another installation, with its data folder of its own, signs in to the same account.
    test::TempDir other_dir;
    const auto other = settings::SettingsDatabase::open(other_dir.path());
    const std::string other_id = jellyfin_device_id(other);
    EXPECT_NE(other_id, jellyfin_device_id(*settings));
    EXPECT_EQ(jellyfin_device_id(*settings), jellyfin_device_id(*settings));
    const auto elsewhere = jellyfin_authenticate(fake.base(), "me", "pw", other_id);
    EXPECT_TRUE(JellyfinSource(elsewhere, false, other_id).test_connection().ok);

    auto here = call("source_test", {{"kind", "jellyfin"}});
    EXPECT_TRUE(here.ok) << here.text;
    ASSERT_TRUE(call("configure_jellyfin", {{"baseUrl", fake.base()}, {"username", "me"}, {"password", "pw"}}).ok);
    here = call("source_test", {{"kind", "jellyfin"}});
    EXPECT_TRUE(here.ok) << here.text;
    EXPECT_TRUE(JellyfinSource(elsewhere, false, other_id).test_connection().ok);
}

// The pieces of `text` between the commas.
std::vector<std::string> comma_list(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (auto comma = text.find(','); ; comma = text.find(',', at)) {
        out.push_back(text.substr(at, comma - at));
        if (comma == std::string::npos) return out;
        at = comma + 1;
    }
}

// The universal stream as the server decides it: the file itself (with byte ranges) when
// an entry of "Container" names one of the file's containers and, after "|", its codec or
// no codec at all; an MP3 transcoded for the play otherwise.
TEST_F(JellyfinTest, TracksThePlayerDecodesStreamAsTheFilesThemselves) {
    struct Item {
        std::string container, codec, bytes;
    };
    const std::map<std::string, Item> items = {
        {"t-flac", {"flac", "flac", std::string("fLaC") + std::string(3000, 'f')}},
        {"t-m4a", {"mov,mp4,m4a,3gp,3g2,mj2", "alac", std::string("\0\0\0\x20" "ftypM4A ", 12) + std::string(3000, 'm')}},
        {"t-vorbis", {"ogg", "vorbis", "OggS-vorbis" + std::string(3000, 'v')}},
        {"t-opus", {"ogg", "opus", "OggS-opus" + std::string(3000, 'o')}},
    };
    const std::string transcoded = "ID3-transcoded-mp3";
    test::FakeServer fake([&](const test::HttpExchange& ex) -> test::ServedReply {
        if (ex.target == "/Users/AuthenticateByName") return json_reply({{"AccessToken", "tok"}, {"User", {{"Id", "u"}}}});
        const std::string id = ex.target.substr(7, ex.target.find("/universal") - 7);
        const Item& item = items.at(id);
        bool direct = false;
        for (const auto& entry : comma_list(percent_decode(query_value(ex.target, "Container")))) {
            std::vector<std::string> parts;
            for (std::size_t at = 0, bar = 0; bar != std::string::npos; at = bar + 1) {
                bar = entry.find('|', at);
                parts.push_back(entry.substr(at, bar - at));
            }
            const auto containers = comma_list(item.container);
            const bool container = std::find(containers.begin(), containers.end(), parts[0]) != containers.end();
            const bool codec = parts.size() == 1 || std::find(parts.begin() + 1, parts.end(), item.codec) != parts.end();
            direct = direct || (container && codec);
        }
        if (!direct) return {200, {{"Content-Type", "audio/mpeg"}}, transcoded};
        const std::string& file = item.bytes;
        return {206, {{"Content-Type", "audio/" + item.codec}, {"Accept-Ranges", "bytes"},
                      {"Content-Range", fmt::format("bytes 0-{}/{}", file.size() - 1, file.size())}}, file};
    });
    ASSERT_TRUE(call("configure_jellyfin", {{"baseUrl", fake.base()}, {"username", "me"}, {"password", "pw"}}).ok);
    const std::pair<std::string, std::string> cases[] = {
        {"t-flac", items.at("t-flac").bytes},
        {"t-m4a", items.at("t-m4a").bytes},
        {"t-vorbis", items.at("t-vorbis").bytes},
        // Opus the player takes only as the server's MP3 of it.
        {"t-opus", transcoded},
    };
    for (const auto& [id, expected] : cases) {
        SCOPED_TRACE(id);
        audio::HttpRangeReader reader(played("jellyfin", id));
        ASSERT_EQ(reader.size(), expected.size());
        std::string got(expected.size(), '\0');
        ASSERT_EQ(reader.read(std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size())), got.size());
        EXPECT_EQ(got.substr(0, 12), expected.substr(0, 12));
    }
}

// ------------------------------------------------------------------ playing a server's track

using StreamRefusalTest = test::SourcesTest;

// A server that no longer takes the stored sign-in (a revoked token, a changed password)
// refuses every one of its tracks alike: a play says to sign in again, as no other track
// of that server would play either, and not that the file is damaged. A refusal of the
// one track (gone from the server) is still the file's own.
TEST_F(StreamRefusalTest, ATrackWhoseServerRefusesTheSignInSaysToSignInAgain) {
    test::ServedReply refusal{404, {}, ""};
    test::FakeServer fake([&](const test::HttpExchange&) { return refusal; });
    save_source_config(*settings, "jellyfin", JellyfinConfig{fake.base(), "u", "revoked"});
    save_source_config(*settings, "emby", JellyfinConfig{fake.base(), "u", "revoked"});
    save_source_config(*settings, "plex", PlexConfig{"revoked", fake.base()});
    save_source_config(*settings, "subsonic", SubsonicConfig{fake.base(), "anna", "old password"});
    const auto subsonic_error = [](int code, const char* message) {
        return json_reply({{"subsonic-response",
                            {{"status", "failed"}, {"version", "1.16.1"}, {"error", {{"code", code}, {"message", message}}}}}});
    };
    const std::string again = " abgelehnt — unter Einstellungen › Quellen neu anmelden";
    struct Case {
        const char* kind;
        test::ServedReply answer;
        std::string expected;
    };
    const Case cases[] = {
        {"jellyfin", {401, {}, ""}, "Anmeldung bei Jellyfin" + again},
        {"emby", {401, {{"Content-Type", "text/html"}}, "<html>Access token is invalid or expired.</html>"},
         "Anmeldung bei Emby" + again},
        {"jellyfin", {403, {}, ""}, "Anmeldung bei Jellyfin" + again},
        // Plex is asked for the track's file first, with the token in a header.
        {"plex", {401, {{"Content-Type", "text/html"}}, "<html><h1>401 Unauthorized</h1></html>"},
         "Anmeldung bei Plex" + again},
        // A Subsonic server answers a refused stream with its error document and status 200.
        {"subsonic", subsonic_error(40, "Wrong username or password."), "Anmeldung bei Subsonic" + again},
        {"subsonic", subsonic_error(44, "Invalid API key"), "Anmeldung bei Subsonic" + again},
        // Refusals of the track alone.
        {"jellyfin", {404, {}, ""}, "Failed to read: HTTP 404 Not Found"},
        {"subsonic", subsonic_error(70, "Song not found"), "Failed to read: the server sent no audio but a document"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.answer.status) + " " + c.answer.body);
        refusal = c.answer;
        const std::string reference = source_reference(c.kind, "t1");
        const auto read = audio::get_metadata(reference);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.expected);
        const auto opened = audio::open_audio_source(reference);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.expected);
    }
}

// ------------------------------------------------------------------ Subsonic

using SubsonicTest = test::SourcesTest;

TEST_F(SubsonicTest, SignedAddressesAndTheArtistLimit) {
    SubsonicConfig config{"http://h:1///", "dj al@home", "pässword"};
    const std::string a = subsonic_auth_query(config, "stream", "id=" + percent_encode("x/1 2"));
    const std::string b = subsonic_auth_query(config, "stream", "id=x");
    EXPECT_THAT(a, StartsWith("http://h:1/rest/stream?u=dj%20al%40home&t="));
    EXPECT_THAT(a, HasSubstr("&v=1.13.0&c=Mavelin&f=json&id=x%2F1%202"));
    const std::string salt = query_value(a, "s");
    EXPECT_TRUE(std::regex_match(salt, std::regex("[A-Za-z0-9]{10}"))) << salt;
    EXPECT_EQ(query_value(a, "t"), openssl::md5_hex("pässword" + salt));
    EXPECT_NE(query_value(a, "s"), query_value(b, "s"));
    EXPECT_EQ(SubsonicSource(config).display_name(), "Subsonic — http://h:1///");

    test::FakeServer fake([](const test::HttpExchange&) {
        json idx = {{"index", {{{"artist", {{{"id", "1"}}, {{"id", "2"}}}}}, {{"name", "no list"}},
                               {{"artist", {{{"id", "3"}}, {{"id", "4"}}, {{"id", "5"}}, {{"id", "6"}}, {{"id", "7"}}}}}}}};
        return json_reply({{"subsonic-response", {{"status", "ok"}, {"artists", idx}}}});
    });
    SubsonicSource source({fake.base(), "u", "p"});
    EXPECT_TRUE(source.list_artists(0).empty());
    auto three = source.list_artists(3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[2].id, "3");
    EXPECT_EQ(source.list_artists(100).size(), 7u);
}

// A token refused as unsupported (41) or as a missing parameter (10) is asked again with
// the password, which the source then keeps; any other refusal is final and sends no
// password. The fake takes only the password form.
TEST_F(SubsonicTest, OnlyATokenRefusedAsUnsupportedFallsBackToThePassword) {
    struct Case {
        int code;
        bool falls_back;
    };
    for (const Case c : {Case{10, true}, Case{41, true}, Case{40, false}, Case{50, false}}) {
        SCOPED_TRACE(c.code);
        test::FakeServer fake([&](const test::HttpExchange& ex) {
            if (ex.target.find("&p=enc:7077&") != std::string::npos)
                return json_reply({{"subsonic-response", {{"status", "ok"}, {"version", "1.10.2"}}}});
            return json_reply({{"subsonic-response", {{"status", "failed"}, {"error", {{"code", c.code}, {"message", "nein"}}}}}});
        });
        SubsonicSource source({fake.base(), "u", "pw"});
        if (c.falls_back) {
            EXPECT_EQ(source.test_connection().server_version, "1.10.2");
            EXPECT_EQ(source.login(), SubsonicLogin::Password);
            EXPECT_THAT(source.stream_url("7"), HasSubstr("&p=enc:7077&"));
            EXPECT_THAT(fake.seen().front().target, HasSubstr("&t="));
        } else {
            try {
                source.test_connection();
                ADD_FAILURE() << "accepted";
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "Subsonic (200 OK): nein");
            }
            EXPECT_EQ(source.login(), SubsonicLogin::Token);
            ASSERT_EQ(fake.seen().size(), 1u);
            EXPECT_THAT(fake.seen().front().target, Not(HasSubstr("p=")));
        }
    }
}

// A server that took the token when it was connected and refuses it later (its accounts
// moved to a directory): the search finds out and falls back, and the tracks it found play,
// their addresses signed with the password as well.
TEST_F(SubsonicTest, ATokenRefusedAfterConnectingIsNotUsedForTheStreamEither) {
    std::atomic<bool> tokens{true};
    test::FakeServer fake([&](const test::HttpExchange& ex) -> test::ServedReply {
        const bool by_password = ex.target.find("&p=enc:7077&") != std::string::npos;
        if (!by_password && !(tokens && ex.target.find("&t=") != std::string::npos))
            return json_reply({{"subsonic-response", {{"status", "failed"}, {"error", {{"code", 41}, {"message", "no tokens"}}}}}});
        if (ex.target.starts_with("/rest/stream")) return {200, {{"Content-Type", "audio/mpeg"}}, "ID3-bytes"};
        return json_reply({{"subsonic-response", {{"status", "ok"}, {"searchResult3", {{"song", {{{"id", "s1"}}}}}}}}});
    });
    ASSERT_TRUE(call("configure_subsonic", {{"baseUrl", fake.base()}, {"username", "u"}, {"password", "pw"}}).ok);
    EXPECT_EQ(settings->get(kSubsonicLoginKey), "token");

    tokens = false;
    auto hits = call("source_search", {{"kind", "subsonic"}, {"query", "s"}, {"limit", 50}});
    ASSERT_TRUE(hits.ok) << hits.text;
    ASSERT_EQ(hits.value().size(), 1u);
    EXPECT_EQ(settings->get(kSubsonicLoginKey), "password");
    audio::HttpRangeReader reader(played("subsonic", "s1"));
    EXPECT_EQ(reader.size(), 9u);
}

// A server refuses a client that names a newer minor version of the protocol than its own
// (as servers of API 1.15 do), and takes tokens only from clients of 1.13.0 on: servers of
// every version since tokens connect, search and play.
TEST_F(SubsonicTest, ServersOfEveryVersionSinceTokensTakeTheRequests) {
    for (const int minor : {13, 15, 16}) {
        SCOPED_TRACE(minor);
        test::FakeServer fake([&](const test::HttpExchange& ex) -> test::ServedReply {
            const std::string v = query_value(ex.target, "v");
            const int asked = v.starts_with("1.") ? std::atoi(v.c_str() + 2) : -1;
            json envelope = {{"status", "ok"}, {"version", fmt::format("1.{}.0", minor)}};
            if (asked > minor || asked < 13) {
                envelope["status"] = "failed";
                envelope["error"] = {{"code", asked > minor ? 30 : 41},
                                     {"message", asked > minor ? "Incompatible Subsonic REST protocol version. Server must upgrade."
                                                               : "Token authentication not supported"}};
                return json_reply({{"subsonic-response", envelope}});
            }
            if (ex.target.starts_with("/rest/stream")) return {200, {{"Content-Type", "audio/mpeg"}}, "ID3-bytes"};
            envelope["searchResult3"] = {{"song", {{{"id", "s1"}, {"title", "One"}}}}};
            return json_reply({{"subsonic-response", envelope}});
        });
        auto a = call("configure_subsonic", {{"baseUrl", fake.base()}, {"username", "u"}, {"password", "pw"}});
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(settings->get(kSubsonicLoginKey), "token");
        auto hits = call("source_search", {{"kind", "subsonic"}, {"query", "one"}, {"limit", 50}});
        ASSERT_TRUE(hits.ok) << hits.text;
        ASSERT_EQ(hits.value().size(), 1u);
        audio::HttpRangeReader reader(played("subsonic", "s1"));
        EXPECT_EQ(reader.size(), 9u);
    }
}

// A refusal of the password form may come as a bare "failed" status with no error member:
// its text is still the second refusal's, read from the answer that came back.
TEST_F(SubsonicTest, APasswordRefusalWithoutAnErrorMemberIsReadWhereItCameFrom) {
    test::FakeServer fake([](const test::HttpExchange& ex) {
        if (ex.target.find("&p=enc:") != std::string::npos)
            return json_reply({{"subsonic-response", {{"status", "failed"}, {"message", "kein Zugang"}}}});
        return json_reply({{"subsonic-response", {{"status", "failed"}, {"error", {{"code", 41}, {"message", "nein"}}}}}});
    });
    SubsonicSource source({fake.base(), "u", "pw"});
    EXPECT_EQ(error_of([&] { (void)source.test_connection(); }),
              "Subsonic (200 OK): kein Zugang (abgelehnte Anmeldungen: Token, Passwort)");
    EXPECT_EQ(source.login(), SubsonicLogin::Token);
}

// Salts come from batches drawn ahead: across several batches no address repeats one,
// and each token signs its own salt.
TEST(SubsonicSalts, EveryAddressHasItsOwnSalt) {
    const SubsonicConfig config{"http://h", "u", "pw"};
    std::set<std::string> salts;
    for (int i = 0; i < 200; ++i) {
        const std::string url = subsonic_auth_query(config, "ping", "");
        const std::string salt = query_value(url, "s");
        ASSERT_TRUE(std::regex_match(salt, std::regex("[A-Za-z0-9]{10}"))) << salt;
        ASSERT_EQ(query_value(url, "t"), openssl::md5_hex("pw" + salt));
        salts.insert(salt);
    }
    EXPECT_EQ(salts.size(), 200u);
}

// Servers whose JSON is converted from their XML write a list of one as its one element:
// a search with one hit, an album of one song, an artist of one album, an index of one
// letter holding one artist.
TEST_F(SubsonicTest, AListOfOneWrittenAsItsElementIsAListOfOne) {
    test::FakeServer fake([](const test::HttpExchange& ex) {
        json envelope = {{"status", "ok"}};
        if (ex.target.starts_with("/rest/search3"))
            envelope["searchResult3"] = {{"song", {{"id", "s1"}, {"title", "Solo"}}}};
        else if (ex.target.starts_with("/rest/getAlbum"))
            envelope["album"] = {{"id", "al"}, {"song", {{"id", "s2"}, {"title", "Only"}}}};
        else if (ex.target.starts_with("/rest/getArtists"))
            envelope["artists"] = {{"index", {{"name", "A"}, {"artist", {{"id", "ar"}, {"name", "Abba"}}}}}};
        else if (ex.target.starts_with("/rest/getArtist"))
            envelope["artist"] = {{"id", "ar"}, {"album", {{"id", "al"}, {"name", "Arrival"}}}};
        return json_reply({{"subsonic-response", envelope}});
    });
    SubsonicSource source({fake.base(), "u", "p"});
    const auto found = source.search("solo", 20);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "s1");
    EXPECT_EQ(found[0].title, "Solo");
    const auto tracks = source.album_tracks("al");
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].title, "Only");
    const auto albums = source.artist_albums("ar");
    ASSERT_EQ(albums.size(), 1u);
    EXPECT_EQ(albums[0].title, "Arrival");
    const auto artists = source.list_artists(10);
    ASSERT_EQ(artists.size(), 1u);
    EXPECT_EQ(artists[0].name, "Abba");

    // The command answers the one hit, and an empty object is no hit.
    ASSERT_TRUE(call("configure_subsonic", {{"baseUrl", fake.base()}, {"username", "u"}, {"password", "p"}}).ok);
    auto hits = call("source_search", {{"kind", "subsonic"}, {"query", "solo"}, {"limit", 50}});
    ASSERT_TRUE(hits.ok) << hits.text;
    EXPECT_EQ(hits.value().size(), 1u) << hits.text;
    fake.set([](const test::HttpExchange&) {
        return json_reply({{"subsonic-response", {{"status", "ok"}, {"searchResult3", {{"song", json::object()}}}}}});
    });
    EXPECT_TRUE(source.search("none", 20).empty());
}

// Servers whose JSON is converted from their XML write an id of digits as a number; the
// hit must still play, by the id the server takes back.
TEST_F(SubsonicTest, AnIdWrittenAsANumberIsTheIdTheServerTakesBack) {
    test::FakeServer fake([](const test::HttpExchange& ex) -> test::ServedReply {
        if (ex.target.starts_with("/rest/stream"))
            return query_value(ex.target, "id") == "1234" ? test::ServedReply{200, {{"Content-Type", "audio/mpeg"}}, "ID3-bytes"}
                                                          : test::ServedReply{404, {}, ""};
        return json_reply({{"subsonic-response",
                            {{"status", "ok"},
                             {"searchResult3",
                              {{"song",
                                {{{"id", 1234}, {"title", "Numbered"}, {"albumId", 77}, {"artistId", "ar-5"}},
                                 {{"id", 12.5}, {"title", "Not an id"}, {"albumId", true}}}}}}}}});
    });
    ASSERT_TRUE(call("configure_subsonic", {{"baseUrl", fake.base()}, {"username", "u"}, {"password", "p"}}).ok);
    auto hits = call("source_search", {{"kind", "subsonic"}, {"query", "num"}, {"limit", 50}});
    ASSERT_TRUE(hits.ok) << hits.text;
    ASSERT_EQ(hits.value().size(), 2u) << hits.text;
    EXPECT_EQ(hits.value()[0]["id"], "1234");
    EXPECT_EQ(hits.value()[0]["album_id"], "77");
    EXPECT_EQ(hits.value()[0]["artist_id"], "ar-5");
    // A number that is no whole one is no id.
    EXPECT_EQ(hits.value()[1]["id"], "");
    EXPECT_TRUE(hits.value()[1]["album_id"].is_null());
    // A hit without an id is refused when it is added, not when it plays.
    EXPECT_EQ(call("source_stream_url", {{"kind", "subsonic"}, {"trackId", ""}}).error(), "invalid source reference");

    audio::HttpRangeReader reader(played("subsonic", hits.value()[0]["id"].get<std::string>()));
    EXPECT_EQ(reader.size(), 9u);
}

TEST_F(SubsonicTest, EnvelopeMappingsAndFailureTexts) {
    json envelope = {{"status", "ok"}};
    std::string raw;
    int status = 200;
    test::FakeServer fake([&](const test::HttpExchange&) -> test::ServedReply {
        if (!raw.empty()) return {status, {}, raw};
        return json_reply({{"subsonic-response", envelope}}, status);
    });
    SubsonicSource source({fake.base(), "u", "p"});
    EXPECT_EQ(source.test_connection(), (SourceTestResult{true, "Subsonic-compatible", "?", "Verbindung OK"}));
    envelope = {{"type", "navidrome"}, {"version", "1.16.1"}};  // no "status": a success
    EXPECT_EQ(source.test_connection().server_name, "navidrome");

    envelope = {{"searchResult3",
                 {{"song", {{{"id", "s1"}, {"title", ""}, {"year", "2001"}, {"duration", 215}, {"coverArt", 5}},
                            {{"id", "s2"}, {"coverArt", "al 1"}, {"track", 4}, {"bitRate", 320}, {"suffix", "mp3"}}}}}}};
    auto found = source.search("a b", 20);
    EXPECT_EQ(query_value(fake.last().target, "songCount"), "20");
    EXPECT_THAT(fake.last().target, HasSubstr("&query=a%20b&songCount=20&artistCount=0&albumCount=0"));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].title, "");
    EXPECT_EQ(found[1].title, "Untitled");
    EXPECT_EQ(found[0].year, std::nullopt);
    EXPECT_EQ(found[0].duration, 215.0);
    EXPECT_EQ(found[0].cover_art_url, std::nullopt);
    EXPECT_THAT(*found[1].cover_art_url, HasSubstr("/rest/getCoverArt?u=u&t="));
    EXPECT_THAT(*found[1].cover_art_url, ::testing::EndsWith("&id=al%201"));

    envelope = {{"status", "failed"}, {"error", {{"code", 40}, {"message", "Wrong username or password"}}}};
    EXPECT_EQ(error_of([&] { (void)source.test_connection(); }), "Subsonic (200 OK): Wrong username or password");
    auto a = call("configure_subsonic", {{"baseUrl", fake.base()}, {"username", "u"}, {"password", "p"}});
    EXPECT_EQ(a.error(), "Subsonic (200 OK): Wrong username or password");
    EXPECT_EQ(stored("subsonic"), "<none>");

    envelope = {{"status", "failed"}};
    EXPECT_EQ(error_of([&] { (void)source.test_connection(); }), "Subsonic (200 OK): unknown error");
    // A refusal is read from its envelope whatever the status; an answer without one is
    // named by its status when that is an error (a wrong path, a proxy in front).
    envelope = {{"status", "failed"}, {"error", {{"code", 40}, {"message", "Wrong username or password"}}}};
    status = 401;
    EXPECT_EQ(error_of([&] { (void)source.test_connection(); }), "Subsonic (401 Unauthorized): Wrong username or password");
    const struct {
        int status;
        std::string body, text;
    } answers[] = {
        {404, "<!doctype html><title>404 Not Found</title>", "ping HTTP 404 Not Found"},
        {502, "<html>Bad Gateway</html>", "ping HTTP 502 Bad Gateway"},
        {401, R"({"error":"login required"})", "ping HTTP 401 Unauthorized"},
        {200, R"({"other":1})", "missing subsonic-response envelope"},
    };
    for (const auto& answer : answers) {
        status = answer.status;
        raw = answer.body;
        EXPECT_EQ(error_of([&] { (void)source.test_connection(); }), answer.text) << answer.body;
    }
    status = 200;
    raw = "<html>oops</html>";
    EXPECT_THAT(error_of([&] { (void)source.test_connection(); }), HasSubstr("parse error"));
    EXPECT_EQ(error_of([] { (void)SubsonicSource({"http://127.0.0.1:1", "u", "p"}).test_connection(); }),
              "http://127.0.0.1:1 ist nicht erreichbar");

    raw.clear();
    envelope = {{"status", "ok"}};
    a = call("configure_subsonic", {{"baseUrl", fake.base() + "/"}, {"username", "u"}, {"password", "p"}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(stored("subsonic"), R"({"base_url":")" + fake.base() + R"(","username":"u","password":"p"})");
    EXPECT_EQ(db.get("source.subsonic.config"), "");
    // The stream address carries a signature, never the password.
    auto url = played("subsonic", "9");
    EXPECT_THAT(url, StartsWith(fake.base() + "/rest/stream?u=u&t="));
    EXPECT_THAT(url, ::testing::Not(HasSubstr("p=")));
}
// An address typed without its scheme reached the server (the HTTP library guesses
// "http://") and was stored as typed; the player, which guesses nothing, then took the
// stream address for a file name and no track of the server played.
TEST_F(SubsonicTest, AnAddressTypedWithoutSchemeIsStoredAsTheOneSignedInTo) {
    test::FakeServer fake([](const test::HttpExchange& ex) -> test::ServedReply {
        if (ex.target.ends_with("/jsonrpc.js")) return json_reply({{"result", {{"version", "8.3"}}}});
        if (ex.target.ends_with("/Users/AuthenticateByName"))
            return json_reply({{"AccessToken", "tok"}, {"User", {{"Id", "u"}}}});
        return json_reply({{"subsonic-response", {{"status", "ok"}}}});
    });
    const std::string typed = "127.0.0.1:" + std::to_string(fake.port()) + "/music/";
    const std::string base = "http://127.0.0.1:" + std::to_string(fake.port()) + "/music";
    const std::pair<std::string, std::string> kinds[] = {
        {"configure_subsonic", "subsonic"}, {"configure_jellyfin", "jellyfin"}, {"configure_lms", "lms"}};
    for (const auto& [command, kind] : kinds) {
        SCOPED_TRACE(kind);
        auto a = call(command, {{"baseUrl", typed}, {"username", "u"}, {"password", "pw"}});
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_THAT(stored(kind), HasSubstr(R"("base_url":")" + base + R"(")"));
        // LMS writes its account into the address, after the scheme.
        const std::string played_at = played(kind, "t1");
        EXPECT_THAT(played_at, StartsWith("http://"));
        EXPECT_THAT(played_at, HasSubstr("127.0.0.1:" + std::to_string(fake.port()) + "/music/"));
    }
    // A scheme that is written stays as written.
    ASSERT_TRUE(call("configure_subsonic", {{"baseUrl", fake.base() + "/"}, {"username", "u"}, {"password", "pw"}}).ok);
    EXPECT_THAT(stored("subsonic"), HasSubstr(R"("base_url":")" + fake.base() + R"(")"));
}
