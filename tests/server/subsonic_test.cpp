#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <pugixml.hpp>

#include "core/hex.hpp"
#include "lib/openssl/digest.hpp"
#include "lib/sqlite/sqlite.hpp"
#include "library/audio_extensions.hpp"
#include "platform/secret_store.hpp"
#include "server/api_fixture.hpp"
#include "server/subsonic_config.hpp"
#include "support/audio_fixtures.hpp"
#include "support/statements_run.hpp"

using namespace mavelin;
using boost::asio::ip::make_address;

namespace {

server::SubsonicServerConfig account(std::string user = "anna", std::string password = "sesam") {
    return {true, std::move(user), std::move(password), false, true};
}

std::string hex_of(std::string_view s) {
    return to_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

TEST(SubsonicAuth, TheOrderOfChecksAndTheirAnswers) {
    const auto lan = make_address("192.168.1.20");
    const auto veth = make_address("fe80::1");
    const auto loop = make_address("127.0.0.1");
    const auto mapped = make_address("::ffff:10.0.0.5");
    const auto outside = make_address("203.0.113.7");
    const std::string token = openssl::md5_hex("sesamNaCl");
    const std::string upper = [&] {
        std::string t = token;
        for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return t;
    }();
    const std::optional<server::SubsonicRefusal> admitted;
    const server::SubsonicRefusal wrong{40, "wrong username or password"};
    const server::SubsonicRefusal missing{10, "Required parameter is missing."};
    const server::SubsonicRefusal unconfigured{
        40, "Server-Authentifizierung nicht konfiguriert. Bitte unter Einstellungen → Netzwerk → Subsonic-Server "
            "Benutzername und Passwort setzen."};
    auto anonymous = server::SubsonicServerConfig{true, "", "", true, false};
    struct Case {
        const char* name;
        server::SubsonicServerConfig config;
        std::string query;
        boost::asio::ip::address peer;
        std::optional<server::SubsonicRefusal> expected;
    };
    const std::vector<Case> cases = {
        {"off", {false, "anna", "sesam", false, true}, "u=anna&p=sesam", lan,
         server::SubsonicRefusal{403, "Subsonic-Server ist deaktiviert"}},
        {"no account", {true, "", "", false, false}, "u=x&p=y", lan, unconfigured},
        {"anonymous from a LAN peer", anonymous, "u=x&p=wrong", lan, admitted},
        {"anonymous from a link-local peer", anonymous, "", veth, admitted},
        {"anonymous from a mapped private peer", anonymous, "", mapped, admitted},
        {"anonymous from loopback", anonymous, "", loop, unconfigured},
        {"anonymous from outside", anonymous, "", outside, unconfigured},
        {"no password", {true, "anna", "", false, false}, "u=anna&p=", lan,
         server::SubsonicRefusal{40, "Server-Passwort ist leer — bitte unter Einstellungen → Netzwerk → Subsonic-Server ein Passwort setzen."}},
        {"no credentials at all", account(), "", lan, missing},
        {"no user", account(), "p=sesam", lan, missing},
        {"plain", account(), "u=anna&p=sesam", loop, admitted},
        {"wrong user", account(), "u=Anna&p=sesam", lan, wrong},
        {"last u wins", account(), "u=x&u=anna&p=sesam", lan, admitted},
        {"token", account(), "u=anna&t=" + token + "&s=NaCl", lan, admitted},
        {"upper-case token", account(), "u=anna&t=" + upper + "&s=NaCl", lan, admitted},
        {"token, wrong user", account(), "u=bob&t=" + token + "&s=NaCl", lan, wrong},
        {"wrong token, right p", account(), "u=anna&t=00&s=NaCl&p=sesam", lan, wrong},
        {"t without s", account(), "u=anna&t=00&p=sesam", lan, admitted},
        {"enc:", account(), "u=anna&p=enc:" + hex_of("sesam"), lan, admitted},
        {"enc: a non-hex digit", account(), "u=anna&p=enc:7365'3616d", lan, wrong},
        {"enc: upper-case hex", account(), "u=anna&p=enc:736573616D", lan, admitted},
        {"ENC: is not decoded", account(), "u=anna&p=ENC:" + hex_of("sesam"), lan, wrong},
        {"ENC: compared as it stands", account("anna", "ENC:abc"), "u=anna&p=ENC:abc", lan, admitted},
        {"enc: odd digits", account(), "u=anna&p=enc:736", lan, wrong},
        {"no p", account(), "u=anna", lan, missing},
        {"t without s and no p", account(), "u=anna&t=" + token, lan, missing},
        {"empty p is a wrong one", account(), "u=anna&p=", lan, wrong},
    };
    for (const auto& c : cases)
        EXPECT_EQ(server::authenticate_subsonic_request(c.config, server::parse_query_pairs(c.query), c.peer), c.expected)
            << c.name;
}

TEST(SubsonicQuery, FormDecodingAndPieces) {
    auto q = server::parse_query_pairs("&a=Blue+Moon&b=1%2B1&c=%zz&f&&d=x=y&e=%ff&u=1&u=2");
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"a", "Blue Moon"}, {"b", "1+1"}, {"c", "%zz"}, {"d", "x=y"}, {"e", ""}, {"u", "1"}, {"u", "2"}};
    EXPECT_EQ(q.pairs, pairs);
    EXPECT_EQ(q.u, "2");
    EXPECT_EQ(*q.first("u"), "1");
}

TEST(SubsonicIds, UrlSafeWithoutPadding) {
    EXPECT_EQ(server::make_subsonic_id("artist", "Nova"), "YXJ0aXN0Ok5vdmE");
    EXPECT_EQ(server::make_subsonic_id("track", "D:/Musik/x.flac"), "dHJhY2s6RDovTXVzaWsveC5mbGFj");
    EXPECT_EQ(server::make_subsonic_id("album", "Nova::Blue"), "YWxidW06Tm92YTo6Qmx1ZQ");
    auto id = server::parse_subsonic_id("dHJhY2s6RDovTXVzaWsveC5mbGFj");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->second, "D:/Musik/x.flac");
    EXPECT_FALSE(server::parse_subsonic_id("YXJ0aXN0Ok5vdmE="));
    EXPECT_FALSE(server::parse_subsonic_id("Tm92YQ"));  // "Nova": no kind
    EXPECT_EQ(server::subsonic_method_name("/rest/ping.view.view"), "ping");
    EXPECT_EQ(server::subsonic_method_name("/rest/Ping"), "Ping");
}

class SubsonicServerTest : public test::ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        server::clear_subsonic_access();
        ASSERT_TRUE(server::save_subsonic_server_config(*settings, {true, "anna", "sesam", false, false}).ok());
    }
    net::Response rest(const std::string& method, const std::string& query = "") {
        return call("GET", "/rest/" + method + "?u=anna&p=sesam&c=Tester&f=json" + (query.empty() ? "" : "&" + query));
    }
    sorted_json inner(const net::Response& r) { return sorted_json::parse(r.body)["subsonic-response"]; }
};

TEST_F(SubsonicServerTest, EnvelopesByteForByte) {
    auto ping = rest("ping.view");
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body,
              R"({"subsonic-response":{"openSubsonic":true,"serverVersion":"9.1.4","status":"ok","type":"Mavelin","version":"1.16.1"}})");
    EXPECT_EQ(ping.header("Content-Type").value_or(""), "application/json; charset=utf-8");
    auto refused = call("GET", "/rest/ping?u=anna&p=nope&c=Tester&f=json");
    EXPECT_EQ(refused.status, 200);
    EXPECT_EQ(refused.header("Content-Type").value_or(""), "application/json; charset=utf-8");
    EXPECT_EQ(refused.body,
              R"({"subsonic-response":{"error":{"code":40,"message":"wrong username or password"},"openSubsonic":true,"serverVersion":"9.1.4","status":"failed","type":"Mavelin","version":"1.16.1"}})");
    auto access = server::last_subsonic_access();
    ASSERT_TRUE(access);
    EXPECT_EQ(access->client, "Tester");
    EXPECT_FALSE(access->ok);
    EXPECT_EQ(inner(rest("getsong"))["error"]["message"], "Aktion 'getsong' nicht implementiert");

    ASSERT_TRUE(server::save_subsonic_server_config(*settings, {false, "anna", "", false, false}).ok());
    server::clear_subsonic_access();
    EXPECT_EQ(inner(rest("ping"))["error"]["code"], 403);
    EXPECT_FALSE(server::last_subsonic_access());
}

// Every answer and every refusal in the form "f" asks for: XML when it is absent, as the
// protocol's clients expect; pictures and files stay what they are.
TEST_F(SubsonicServerTest, AnswersAndRefusalsFollowTheAskedForm) {
    const auto folder = dir / "music";
    std::filesystem::create_directories(folder);
    test::write_wav(folder / "a.wav");
    add_library_track((folder / "a.wav").string(), "A", "Nova", "Blue");
    const std::string song = "id=" + server::make_subsonic_id("track", (folder / "a.wav").string());
    const std::string xml_root = R"(<?xml version="1.0" encoding="UTF-8"?><subsonic-response xmlns="http://subsonic.org/restapi")";
    struct Case {
        const char* name;
        std::string target;
        std::string content_type;
        std::string body_start;
    };
    const std::vector<Case> cases = {
        {"ping without f", "/rest/ping.view?u=anna&p=sesam", "text/xml; charset=utf-8",
         xml_root + R"( openSubsonic="true" serverVersion="9.1.4" status="ok")"},
        {"ping as XML", "/rest/ping.view?u=anna&p=sesam&f=xml", "text/xml; charset=utf-8", xml_root},
        {"ping as JSON", "/rest/ping.view?u=anna&p=sesam&f=json", "application/json; charset=utf-8",
         R"({"subsonic-response":{"openSubsonic":true)"},
        {"ping as JSONP", "/rest/ping.view?u=anna&p=sesam&f=jsonp&callback=cb", "application/javascript; charset=utf-8",
         R"(cb({"subsonic-response":{"openSubsonic":true)"},
        {"a refused login", "/rest/ping.view?u=anna&p=nope", "text/xml; charset=utf-8",
         xml_root + R"( openSubsonic="true" serverVersion="9.1.4" status="failed" type="Mavelin" version="1.16.1"><error code="40" message="wrong username or password"/>)"},
        {"a refused login as JSONP", "/rest/ping.view?u=anna&p=nope&f=jsonp&callback=cb",
         "application/javascript; charset=utf-8", R"(cb({"subsonic-response":{"error":{"code":40)"},
        {"a method as XML", "/rest/getSong.view?u=anna&p=sesam&" + song, "text/xml; charset=utf-8",
         xml_root + R"( openSubsonic="true" serverVersion="9.1.4" status="ok" type="Mavelin" version="1.16.1"><song album="Blue")"},
        {"an unknown method", "/rest/getsong?u=anna&p=sesam", "text/xml; charset=utf-8",
         xml_root + R"( openSubsonic="true" serverVersion="9.1.4" status="failed" type="Mavelin" version="1.16.1"><error code="70" message="Aktion 'getsong' nicht implementiert"/>)"},
        {"a cover's error as XML", "/rest/getCoverArt?u=anna&p=sesam&" + song, "text/xml; charset=utf-8",
         xml_root + R"( openSubsonic="true" serverVersion="9.1.4" status="failed" type="Mavelin" version="1.16.1"><error code="70" message="no cover art"/>)"},
        {"a stream's error as JSON", "/rest/stream?u=anna&p=sesam&f=json&id=bad", "application/json; charset=utf-8",
         R"({"subsonic-response":{"error":{"code":70)"},
        {"a stream itself", "/rest/stream?u=anna&p=sesam&" + song, "audio/wav", "RIFF"},
        // The callback is handed back as code: anything but a plain name is refused, as JSON.
        {"JSONP with a script for a callback", "/rest/ping.view?u=anna&p=sesam&f=jsonp&callback=alert(1)",
         "application/json; charset=utf-8",
         R"({"subsonic-response":{"error":{"code":10,"message":"callback is not a JavaScript name"})"},
        {"JSONP without a callback", "/rest/ping.view?u=anna&p=sesam&f=jsonp", "application/json; charset=utf-8",
         R"({"subsonic-response":{"error":{"code":10)"},
        {"an unknown form", "/rest/ping.view?u=anna&p=sesam&f=yaml", "text/xml; charset=utf-8",
         xml_root + R"( openSubsonic="true" serverVersion="9.1.4" status="failed" type="Mavelin" version="1.16.1"><error code="0" message="unknown answer format, use xml, json or jsonp"/>)"},
    };
    for (const auto& c : cases) {
        auto r = call("GET", c.target);
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(r.header("Content-Type").value_or(""), c.content_type) << c.name;
        EXPECT_TRUE(r.body.starts_with(c.body_start)) << c.name << ": " << r.body.substr(0, 400);
    }
    EXPECT_TRUE(call("GET", "/rest/ping.view?u=anna&p=sesam&f=jsonp&callback=cb").body.ends_with("}});"));
}

// Clients keep the index with its time and ask with it whether anything changed since: an
// unchanged library says no, every change to the index says yes, with a later time.
TEST_F(SubsonicServerTest, TheIndexTimeMovesOnlyWithTheIndex) {
    add_library_track("/m/Nova/1.flac", "One", "Nova", "Blue");
    auto first = inner(rest("getIndexes"))["indexes"];
    ASSERT_EQ(first["index"].size(), 1u);
    const auto since = first["lastModified"].get<std::int64_t>();
    auto asked = [&](std::int64_t at) { return inner(rest("getIndexes", "ifModifiedSince=" + std::to_string(at)))["indexes"]; };

    auto unchanged = asked(since);
    EXPECT_EQ(unchanged["lastModified"], since);
    EXPECT_FALSE(unchanged.contains("index")) << unchanged.dump();
    EXPECT_EQ(unchanged["ignoredArticles"], first["ignoredArticles"]);
    // A time before it, or none that reads as one, gets the whole index.
    EXPECT_EQ(asked(since - 1)["index"], first["index"]);
    EXPECT_EQ(inner(rest("getIndexes", "ifModifiedSince=soon"))["indexes"]["index"], first["index"]);
    EXPECT_EQ(inner(rest("getIndexes"))["indexes"]["lastModified"], since);
    // The same in the XML form most clients of the protocol read.
    const auto xml = call("GET", "/rest/getIndexes.view?u=anna&p=sesam&ifModifiedSince=" + std::to_string(since)).body;
    EXPECT_NE(xml.find(R"(<indexes ignoredArticles="The El La Los Las Le Les Der Die Das" lastModified=")" +
                       std::to_string(since) + R"("/>)"),
              std::string::npos)
        << xml;

    // A second album of the same artist changes its album count, and so the index.
    add_library_track("/m/Nova/2.flac", "Two", "Nova", "Red");
    auto grown = asked(since);
    ASSERT_TRUE(grown.contains("index"));
    EXPECT_EQ(grown["index"][0]["artist"][0]["albumCount"], 2);
    const auto later = grown["lastModified"].get<std::int64_t>();
    EXPECT_GT(later, since);
    EXPECT_FALSE(asked(later).contains("index"));

    library_db->locked([](sqlite::Connection& c) { c.exec("DELETE FROM library_tracks"); });
    auto emptied = asked(later);
    EXPECT_GT(emptied["lastModified"].get<std::int64_t>(), later);
    EXPECT_EQ(emptied["index"], sorted_json::array());
}

// A name the store holds as bytes that are not text (written by another program or an
// older build), or with markup and control characters, is one artist among the others:
// every index a client reads lists them all, in a form its parser takes.
TEST_F(SubsonicServerTest, OddArtistNamesStayInEveryIndex) {
    add_library_track("/m/a.flac", "One", "Nova", "Blue");
    add_library_track("/m/b.flac", "Two", "Bad \xFF\xFE Name", "Red");
    add_library_track("/m/c.flac", "Three", "A<&\"'>\x01\tB", "Green");
    for (const std::string method : {"getIndexes", "getArtists"}) {
        const auto answer = rest(method);
        ASSERT_EQ(answer.status, 200) << method;
        const auto inner_part = inner(answer);
        ASSERT_EQ(inner_part["status"], "ok") << method << ": " << answer.body;
        std::set<std::string> names;
        for (const auto& index : inner_part[method == "getIndexes" ? "indexes" : "artists"]["index"])
            for (const auto& artist : index["artist"]) names.insert(artist["name"].get<std::string>());
        // JSON carries the control character; only the bytes that are no text are replaced.
        EXPECT_EQ(names, (std::set<std::string>{"Nova", "Bad \uFFFD\uFFFD Name", "A<&\"'>\x01\tB"})) << method;

        const auto xml = call("GET", "/rest/" + method + ".view?u=anna&p=sesam");
        ASSERT_EQ(xml.status, 200) << method;
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(xml.body.c_str())) << xml.body;
        EXPECT_EQ(doc.select_nodes("//artist").size(), 3u) << xml.body;
    }
}

TEST_F(SubsonicServerTest, ArtistsAlbumsSongsAndSearch) {
    add_library_track("/m/Nova/1.flac", "One", "Nova", "Blue", 2001, 215.9);
    add_library_track("/m/nova/2.flac", std::nullopt, "nova", std::nullopt);
    add_library_track("/m/Elan/3.flac", "Three", "Élan", "Rouge");
    add_library_track("/m/none/4.flac", "Four", std::nullopt, std::nullopt);
    add_library_track("/m/The Nova/5.flac", "Five", "The Nova", "X");

    auto artists = inner(rest("getArtists"))["artists"];
    // getIndexes is the same list under the key the published API gives it, with its time.
    auto indexes = inner(rest("getIndexes"));
    EXPECT_FALSE(indexes.contains("artists"));
    EXPECT_EQ(indexes["indexes"]["index"], artists["index"]);
    EXPECT_EQ(indexes["indexes"]["ignoredArticles"], artists["ignoredArticles"]);
    EXPECT_TRUE(indexes["indexes"]["lastModified"].is_number_integer());
    ASSERT_EQ(artists["index"].size(), 3u);
    EXPECT_EQ(artists["index"][0]["name"], "#");
    std::vector<std::string> hash, n;
    for (const auto& a : artists["index"][0]["artist"]) hash.push_back(a["name"]);
    for (const auto& a : artists["index"][1]["artist"]) n.push_back(a["name"]);
    EXPECT_EQ(hash, (std::vector<std::string>{"Élan", ""}));
    EXPECT_EQ(n.size(), 2u);
    EXPECT_EQ(artists["index"][2]["name"], "T");

    auto artist = inner(rest("getArtist", "id=" + server::make_subsonic_id("artist", "nova")))["artist"];
    ASSERT_EQ(artist["album"].size(), 1u);
    EXPECT_EQ(artist["album"][0]["name"], "Unknown Album");
    // An AlbumID3 carries its length and when it came in beside the rest; no year and no
    // cover here, so neither is there.
    EXPECT_EQ(artist["album"][0].size(), 7u);
    EXPECT_EQ(artist["album"][0]["duration"], 0);
    EXPECT_EQ(artist["album"][0]["created"], "2026-01-01T00:00:00+00:00");

    auto album = inner(rest("getAlbum", "id=" + server::make_subsonic_id("album", "Nova::Blue")))["album"];
    EXPECT_EQ(album["songCount"], 1);
    EXPECT_EQ(album["duration"], 215);
    EXPECT_EQ(album["created"], "2026-01-01T00:00:00+00:00");
    auto nova_albums = inner(rest("getArtist", "id=" + server::make_subsonic_id("artist", "Nova")))["artist"]["album"];
    ASSERT_EQ(nova_albums.size(), 1u);
    EXPECT_EQ(nova_albums[0]["duration"], 215);
    const auto& song = album["song"][0];
    EXPECT_EQ(song.size(), 16u);
    EXPECT_EQ(song["duration"], 215);
    EXPECT_EQ(song["parent"], server::make_subsonic_id("album", "Nova::Blue"));
    EXPECT_EQ(song["albumId"], song["parent"]);
    EXPECT_EQ(inner(rest("getAlbum", "id=" + server::make_subsonic_id("album", "NovaBlue")))["error"]["message"],
              "malformed album id");

    auto untitled = inner(rest("getSong", "id=" + server::make_subsonic_id("track", "/m/nova/2.flac")))["song"];
    EXPECT_EQ(untitled["title"], "2.flac");
    // A path differing in letter case names the track as stream and getCoverArt take it:
    // a client gets the song it can play, under its stored path's id.
    EXPECT_EQ(inner(rest("getSong", "id=" + server::make_subsonic_id("track", "/m/NOVA/2.flac")))["song"]["id"],
              untitled["id"]);
    EXPECT_EQ(inner(rest("getSong", "id=" + server::make_subsonic_id("track", "/m/nova/9.flac")))["error"]["message"],
              "track not in library");
    EXPECT_EQ(inner(rest("getSong", "id=" + server::make_subsonic_id("artist", "Nova")))["error"]["message"],
              "id is not a track");
    // An id that names nothing is data not found; only a missing one lacks a parameter.
    for (const char* unknown : {"id=bad*", "id=12345", "id=YXJ0aXN0Ok5vdmE="}) {
        EXPECT_EQ(inner(rest("getSong", unknown))["error"]["code"], 70) << unknown;
        EXPECT_EQ(inner(rest("stream", unknown))["error"]["code"], 70) << unknown;
    }
    EXPECT_EQ(inner(rest("getSong"))["error"]["code"], 10);

    EXPECT_EQ(inner(rest("search3"))["searchResult3"]["song"].size(), 5u);
    EXPECT_EQ(inner(rest("search2", "query=Nova&songCount=1"))["searchResult2"]["song"].size(), 1u);
    EXPECT_EQ(inner(rest("search3", "songCount=0"))["searchResult3"]["song"].size(), 0u);
    EXPECT_EQ(inner(rest("search3", "songCount=-5"))["searchResult3"]["song"].size(), 5u);
    EXPECT_EQ(inner(rest("search3", "query=The+Nova"))["searchResult3"]["song"].size(), 1u);
    EXPECT_FALSE(inner(rest("search2")).contains("searchResult3"));

    // A client pages through a search with songOffset: the pages follow on, each song once,
    // and the page after the last is empty; an unreadable offset is the first page.
    const auto titles = [&](const std::string& query) {
        std::vector<std::string> out;
        const auto answer = inner(rest("search3", query));
        for (const auto& s : answer["searchResult3"]["song"]) out.push_back(s["title"]);
        return out;
    };
    const auto all = titles("");
    ASSERT_EQ(all.size(), 5u);
    std::vector<std::string> paged;
    for (int offset = 0; offset < 6; offset += 2)
        for (auto& t : titles("songCount=2&songOffset=" + std::to_string(offset))) paged.push_back(std::move(t));
    EXPECT_EQ(paged, all);
    EXPECT_TRUE(titles("songOffset=5").empty());
    EXPECT_TRUE(titles("songOffset=99999999999999999999").empty());
    for (const char* unreadable : {"songOffset=-1", "songOffset=x", "songOffset="})
        EXPECT_EQ(titles(unreadable), all) << unreadable;
    std::vector<std::string> second;
    const auto page = inner(rest("search2", "songCount=2&songOffset=2"));
    for (const auto& s : page["searchResult2"]["song"]) second.push_back(s["title"]);
    EXPECT_EQ(second, std::vector<std::string>(all.begin() + 2, all.begin() + 4));
}

// Clients that browse by folder open the entries of getIndexes with getMusicDirectory: an
// artist's folder holds its albums, an album's folder its songs, and every id handed out
// there opens or plays in turn.
TEST_F(SubsonicServerTest, TheFolderIndexOpensDownToTheSongs) {
    add_library_track("/m/Nova/2.flac", "Two", "Nova", "Blue", 2001, 100.5);
    add_library_track("/m/Nova/1.flac", "One", "Nova", "Blue", 2001, 200.0);
    add_library_track("/m/Nova/3.flac", "Three", "Nova", "Rouge");
    const auto nova = server::make_subsonic_id("artist", "Nova");
    bool listed = false;
    const auto indexes = inner(rest("getIndexes"));
    for (const auto& index : indexes["indexes"]["index"])
        for (const auto& a : index["artist"]) listed = listed || a["id"] == nova;
    ASSERT_TRUE(listed);

    auto artist = inner(rest("getMusicDirectory", "id=" + nova));
    ASSERT_EQ(artist["status"], "ok") << artist.dump();
    const auto& folder = artist["directory"];
    EXPECT_EQ(folder["id"], nova);
    EXPECT_EQ(folder["name"], "Nova");
    ASSERT_EQ(folder["child"].size(), 2u);
    const auto& blue = folder["child"][0];
    EXPECT_EQ(blue["title"], "Blue");
    EXPECT_EQ(blue["isDir"], true);
    EXPECT_EQ(blue["parent"], nova);
    EXPECT_EQ(blue["artist"], "Nova");
    EXPECT_EQ(blue["year"], 2001);
    EXPECT_EQ(folder["child"][1]["title"], "Rouge");

    auto album = inner(rest("getMusicDirectory", "id=" + blue["id"].get<std::string>()))["directory"];
    EXPECT_EQ(album["id"], blue["id"]);
    EXPECT_EQ(album["name"], "Blue");
    EXPECT_EQ(album["parent"], nova);
    ASSERT_EQ(album["child"].size(), 2u);
    EXPECT_EQ(album["child"][0]["title"], "One");
    EXPECT_EQ(album["child"][0]["isDir"], false);
    EXPECT_EQ(album["child"][0]["parent"], blue["id"]);
    EXPECT_EQ(album["child"][0]["id"], server::make_subsonic_id("track", "/m/Nova/1.flac"));

    // The folder in the protocol's default form: the folder's own element and one per entry.
    const auto xml = call("GET", "/rest/getMusicDirectory.view?u=anna&p=sesam&id=" + nova).body;
    EXPECT_NE(xml.find(fmt::format(R"(<directory id="{}" name="Nova"><child album="Blue")", nova)), std::string::npos)
        << xml;

    struct Refused {
        std::string query;
        int code;
        std::string message;
    };
    for (const auto& r : std::vector<Refused>{
             {"", 10, "missing or bad id"},
             {"id=bad*", 70, "missing or bad id"},
             {"id=" + server::make_subsonic_id("track", "/m/Nova/1.flac"), 70, "id is not a directory"},
             {"id=" + server::make_subsonic_id("album", "NovaBlue"), 10, "malformed album id"},
         }) {
        const auto answer = inner(rest("getMusicDirectory", r.query));
        EXPECT_EQ(answer["error"]["code"], r.code) << r.query;
        EXPECT_EQ(answer["error"]["message"], r.message) << r.query;
    }
}

// An album without track numbers in its tags plays in the order of its file names, as in
// the library's own album view; its songs came ordered by title.
TEST_F(SubsonicServerTest, AnAlbumWithoutTrackNumbersFollowsItsFileNames) {
    add_library_track("/m/Mix/02 a.flac", "Apple", "Nova", "Mix");
    add_library_track("/m/Mix/03 c.flac", "Mango", "Nova", "Mix");
    add_library_track("/m/Mix/01 b.flac", "Zebra", "Nova", "Mix");
    for (const char* value : {"Nova::Mix", " Nova ::Mix"}) {
        const auto album = inner(rest("getAlbum", "id=" + server::make_subsonic_id("album", value)))["album"];
        std::vector<std::string> titles;
        for (const auto& song : album["song"]) titles.push_back(song["title"]);
        EXPECT_EQ(titles, (std::vector<std::string>{"Zebra", "Apple", "Mango"})) << value;
    }
}

// A set ripped into one folder per disc, without disc numbers in its tags: the client gets
// the first disc before the second, not the two discs' tracks in turn.
TEST_F(SubsonicServerTest, AnAlbumInOneFolderPerDiscComesDiscByDisc) {
    add_library_track("/m/Box/CD2/01.flac", "Three", "Nova", "Box");
    add_library_track("/m/Box/CD1/02.flac", "Two", "Nova", "Box");
    add_library_track("/m/Box/CD1/01.flac", "One", "Nova", "Box");
    add_library_track("/m/Box/CD2/02.flac", "Four", "Nova", "Box");
    library_db->locked([](sqlite::Connection& c) {
        c.exec("UPDATE library_tracks SET track_number = CAST(substr(path, -7, 2) AS INTEGER)");
    });
    const auto album = inner(rest("getAlbum", "id=" + server::make_subsonic_id("album", "Nova::Box")))["album"];
    std::vector<std::string> titles;
    std::vector<int> discs;
    for (const auto& song : album["song"]) {
        titles.push_back(song["title"]);
        discs.push_back(song.value("discNumber", 0));
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"One", "Two", "Three", "Four"}));
    // Clients put an album's songs in order by disc and track number themselves: without
    // the folder's disc they took both discs for one and played 1, 1, 2, 2.
    EXPECT_EQ(discs, (std::vector<int>{1, 1, 2, 2}));
    const auto song = inner(rest("getSong", "id=" + server::make_subsonic_id("track", "/m/Box/CD2/01.flac")))["song"];
    EXPECT_EQ(song.value("discNumber", 0), 2);
    // A disc its tags name stands, whatever folder the file is in.
    library_db->locked([](sqlite::Connection& c) {
        c.exec("UPDATE library_tracks SET disc_number = 3 WHERE path = '/m/Box/CD2/01.flac'");
    });
    EXPECT_EQ(inner(rest("getSong", "id=" + server::make_subsonic_id("track", "/m/Box/CD2/01.flac")))["song"].value(
                  "discNumber", 0),
              3);
}

// A reissue's bonus track carries the year of the reissue: the album keeps the year of its
// first release, as the player's own album list dates it, whichever track comes last.
TEST_F(SubsonicServerTest, AnAlbumIsDatedByItsEarliestTrack) {
    add_library_track("/m/Nova/1.flac", "One", "Nova", "Blue", 1995);
    add_library_track("/m/Nova/2.flac", "Two", "Nova", "Blue", 1995);
    add_library_track("/m/Nova/9.flac", "Zugabe", "Nova", "Blue", 2011);
    add_library_track("/m/Nova/a.flac", "Undated", "Nova", "Blue");
    EXPECT_EQ(library_db->get_albums().at(0).year, 1995);
    const auto nova = server::make_subsonic_id("artist", "Nova");
    const auto albums = inner(rest("getArtist", "id=" + nova))["artist"]["album"];
    ASSERT_EQ(albums.size(), 1u) << albums.dump();
    EXPECT_EQ(albums[0]["year"], 1995);
    const auto folder = inner(rest("getMusicDirectory", "id=" + nova))["directory"]["child"];
    ASSERT_EQ(folder.size(), 1u);
    EXPECT_EQ(folder[0]["year"], 1995);
    // The album's own page, which a client opened from a song or a search reads alone.
    const auto album = inner(rest("getAlbum", "id=" + albums[0]["id"].get<std::string>()))["album"];
    EXPECT_EQ(album.value("year", 0), 1995) << album.dump();
    add_library_track("/m/Nova/u.flac", "Loose", "Nova", "Undated");
    const auto undated = inner(rest("getAlbum", "id=" + server::make_subsonic_id("album", "Nova::Undated")))["album"];
    EXPECT_EQ(undated["songCount"], 1);
    EXPECT_FALSE(undated.contains("year")) << undated.dump();
}

// Rows read before a date of "0000" was taken for none hold the year 0; a client shows that
// as the year of each song, where the album beside it shows none.
TEST_F(SubsonicServerTest, AYearOfZeroIsNoYearOnEverySong) {
    add_library_track("/m/Nova/1.flac", "One", "Nova", "Blue", 0);
    add_library_track("/m/Nova/2.flac", "Two", "Nova", "Blue", 1995);
    const auto album = inner(rest("getAlbum", "id=" + server::make_subsonic_id("album", "Nova::Blue")))["album"];
    ASSERT_EQ(album["song"].size(), 2u) << album.dump();
    EXPECT_EQ(album["year"], 1995);
    const auto zero = server::make_subsonic_id("track", "/m/Nova/1.flac");
    const std::vector<std::pair<std::string, sorted_json>> songs = {
        {"getAlbum", album["song"][0]},
        {"getSong", inner(rest("getSong", "id=" + zero))["song"]},
        {"search3", inner(rest("search3", "query=One"))["searchResult3"]["song"][0]},
    };
    for (const auto& [method, song] : songs) {
        EXPECT_EQ(song["id"], zero) << method;
        EXPECT_FALSE(song.contains("year")) << method << ": " << song.dump();
    }
    EXPECT_EQ(album["song"][1]["year"], 1995);
    const auto xml = call("GET", "/rest/getSong.view?u=anna&p=sesam&id=" + zero).body;
    EXPECT_EQ(xml.find("year="), std::string::npos) << xml;
}

// A title tag left empty or blank names nothing: the player shows such a track by its file
// name, and a client showed a row without a name that could not be told from the others.
// So does one a tagger left holding only control characters (shown as replacement marks)
// or zero-width marks and a byte order mark (shown as nothing).
TEST_F(SubsonicServerTest, ABlankTitleIsShownByTheFileName) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/m/Nova/01 Intro.flac", ""},
        {"/m/Nova/02 Blau.flac", " \t "},
        {"/m/Nova/03.flac", "Drei"},
        {"/m/Nova/04 Vier.flac", "\x01\x1b\x7f\xC2\x9B"},
        {"/m/Nova/05 Fünf.flac", "\xEF\xBB\xBF\xE2\x80\x8B \xE2\x80\x8E"},
        {"/m/Nova/06.flac", "\x01Sechs"}};
    for (const auto& [path, title] : cases) add_library_track(path, title, "Nova", "Blue");
    const auto album = inner(rest("getAlbum", "id=" + server::make_subsonic_id("album", "Nova::Blue")))["album"];
    ASSERT_EQ(album["song"].size(), cases.size()) << album.dump();
    std::vector<std::string> titles;
    for (const auto& song : album["song"]) titles.push_back(song["title"]);
    EXPECT_EQ(titles, (std::vector<std::string>{"01 Intro.flac", "02 Blau.flac", "Drei", "04 Vier.flac",
                                                "05 Fünf.flac", "\x01Sechs"}));
    const auto song = inner(rest("getSong", "id=" + server::make_subsonic_id("track", "/m/Nova/02 Blau.flac")))["song"];
    EXPECT_EQ(song["title"], "02 Blau.flac");
}

// Clients lay out their offline copies and show the folder by a song's path, which the
// protocol gives below its music folder; the full path showed every client the computer's
// user name and folders. A song outside every music folder gives only its last folders.
TEST_F(SubsonicServerTest, ASongsPathIsBelowItsMusicFolder) {
    for (const char* folder : {"/home/anna/Musik", "/home/anna/Musik/Hörbücher", "/srv/musik/", "C:\\Users\\anna\\Music"})
        library_db->upsert_folder(folder);
    struct Case {
        std::string stored, shown;
    };
    const std::vector<Case> cases = {
        {"/home/anna/Musik/Nova/Blue/01.flac", "Nova/Blue/01.flac"},
        {"/home/anna/Musik/02.flac", "02.flac"},
        // Of nested music folders the outer one holds the song.
        {"/home/anna/Musik/Hörbücher/Autor/03.mp3", "Hörbücher/Autor/03.mp3"},
        // A folder listed with its trailing slash; a backslash in a name is no separator.
        {"/srv/musik/AC\\DC/Back/04.flac", "AC\\DC/Back/04.flac"},
        {"C:\\Users\\anna\\Music\\Nova\\Blue\\05.flac", "Nova/Blue/05.flac"},
        // Outside every music folder, one beside a folder's name included.
        {"/home/anna/Musik-alt/Nova/Blue/06.flac", "Nova/Blue/06.flac"},
        {"/home/anna/Downloads/07.flac", "Downloads/07.flac"},
        {"/home/anna/08.flac", "08.flac"},
        {"C:\\Users\\anna\\Desktop\\09.flac", "Desktop/09.flac"},
        {"\\\\nas\\share\\10.flac", "10.flac"},
    };
    for (const auto& c : cases) add_library_track(c.stored, std::nullopt, "Nova", "Blue");
    for (const auto& c : cases) {
        const auto id = server::make_subsonic_id("track", c.stored);
        const auto song = inner(rest("getSong", "id=" + id))["song"];
        EXPECT_EQ(song["path"], c.shown) << c.stored;
        // The song is still named, played and titled by its stored path.
        EXPECT_EQ(song["id"], id) << c.stored;
        EXPECT_EQ(song["title"], c.shown.substr(c.shown.rfind('/') + 1)) << c.stored;
    }
    // Every method that hands out songs gives the same path, in either form.
    std::map<std::string, std::string> shown;
    for (const auto& c : cases) shown[server::make_subsonic_id("track", c.stored)] = c.shown;
    const auto album = inner(rest("getAlbum", "id=" + server::make_subsonic_id("album", "Nova::Blue")))["album"];
    const auto all = inner(rest("search3", "query="))["searchResult3"];
    const auto found = inner(rest("search3", "query=Nova"))["searchResult3"];
    for (const auto* songs : {&album["song"], &all["song"], &found["song"]}) {
        ASSERT_EQ(songs->size(), cases.size());
        for (const auto& song : *songs) EXPECT_EQ(song["path"], shown[song["id"]]) << song.dump();
    }
    const auto xml = call("GET", "/rest/getSong.view?u=anna&p=sesam&id=" +
                                     server::make_subsonic_id("track", cases[4].stored))
                         .body;
    EXPECT_NE(xml.find(R"(path="Nova/Blue/05.flac")"), std::string::npos) << xml;
}

// The library keeps when a track came in to the nanosecond. Clients read "created" in the
// protocol's form, with milliseconds: nine digits are read as that many milliseconds by a
// fixed pattern, some days off, and refused by other date readers.
TEST_F(SubsonicServerTest, WhenASongCameInIsToTheMillisecond) {
    add_library_track("/m/Nova/1.flac", "One", "Nova", "Blue");
    add_library_track("/m/Nova/2.flac", "Two", "Nova", "Red");
    library_db->locked([](sqlite::Connection& c) {
        c.exec("UPDATE library_tracks SET date_added = '2026-03-04T05:06:07.123456789+00:00' WHERE path = '/m/Nova/1.flac'");
        c.exec("UPDATE library_tracks SET date_added = '2026-03-04T05:06:07.5+00:00' WHERE path = '/m/Nova/2.flac'");
    });
    const std::string ms = "2026-03-04T05:06:07.123+00:00", half = "2026-03-04T05:06:07.500+00:00";
    const auto song = inner(rest("getSong", "id=" + server::make_subsonic_id("track", "/m/Nova/1.flac")))["song"];
    EXPECT_EQ(song["created"], ms);
    const auto album = inner(rest("getAlbum", "id=" + server::make_subsonic_id("album", "Nova::Blue")))["album"];
    EXPECT_EQ(album["created"], ms);
    EXPECT_EQ(album["song"][0]["created"], ms);
    const auto nova = server::make_subsonic_id("artist", "Nova");
    const auto albums = inner(rest("getArtist", "id=" + nova))["artist"]["album"];
    ASSERT_EQ(albums.size(), 2u) << albums.dump();
    EXPECT_EQ(albums[0]["created"], ms);
    EXPECT_EQ(albums[1]["created"], half);
    const auto folder = inner(rest("getMusicDirectory", "id=" + nova))["directory"]["child"];
    ASSERT_EQ(folder.size(), 2u);
    EXPECT_EQ(folder[0]["created"], ms);
    const auto xml = call("GET", "/rest/getSong.view?u=anna&p=sesam&id=" + server::make_subsonic_id("track", "/m/Nova/2.flac")).body;
    EXPECT_NE(xml.find("created=\"" + half + "\""), std::string::npos) << xml;
}

// A row another program wrote may say when its track came in with no date at all: clients
// read "created" as a date and refuse the answer, so that song leaves it out, and its
// album takes the date of its other songs however the odd text sorts beside theirs.
TEST_F(SubsonicServerTest, ATimeAddedThatIsNoDateIsLeftOutAndDatesNoAlbum) {
    for (const char* odd : {"gestern", "1", "0000", " "}) {
        SCOPED_TRACE(odd);
        library_db->locked([](sqlite::Connection& c) { c.exec("DELETE FROM library_tracks"); });
        add_library_track("/m/Nova/1.flac", "One", "Nova", "Blue");
        add_library_track("/m/Nova/2.flac", "Two", "Nova", "Blue");
        library_db->locked([&](sqlite::Connection& c) {
            c.exec("UPDATE library_tracks SET date_added = '2026-03-04T05:06:07+00:00' WHERE path = '/m/Nova/1.flac'");
            auto st = c.prepare("UPDATE library_tracks SET date_added = ?1 WHERE path = '/m/Nova/2.flac'");
            st.bind(1, std::string_view(odd));
            st.run();
        });
        const std::string when = "2026-03-04T05:06:07+00:00";
        const auto song = inner(rest("getSong", "id=" + server::make_subsonic_id("track", "/m/Nova/2.flac")))["song"];
        EXPECT_FALSE(song.contains("created")) << song.dump();
        const auto album = inner(rest("getAlbum", "id=" + server::make_subsonic_id("album", "Nova::Blue")))["album"];
        EXPECT_EQ(album["created"], when);
        const auto albums = inner(rest("getArtist", "id=" + server::make_subsonic_id("artist", "Nova")))["artist"]["album"];
        ASSERT_EQ(albums.size(), 1u) << albums.dump();
        EXPECT_EQ(albums[0]["created"], when);
    }
    // An album none of whose songs has a time it came in is dated alike wherever it is
    // listed: clients take the album's time as a member it always has.
    library_db->locked([](sqlite::Connection& c) { c.exec("UPDATE library_tracks SET date_added = 'gestern'"); });
    const std::string epoch = "1970-01-01T00:00:00+00:00";
    const auto nova = server::make_subsonic_id("artist", "Nova");
    EXPECT_EQ(inner(rest("getAlbum", "id=" + server::make_subsonic_id("album", "Nova::Blue")))["album"]["created"], epoch);
    const auto albums = inner(rest("getArtist", "id=" + nova))["artist"]["album"];
    ASSERT_EQ(albums.size(), 1u) << albums.dump();
    EXPECT_EQ(albums[0].value("created", ""), epoch) << albums.dump();
    const auto folder = inner(rest("getMusicDirectory", "id=" + nova))["directory"]["child"];
    ASSERT_EQ(folder.size(), 1u) << folder.dump();
    EXPECT_EQ(folder[0].value("created", ""), epoch) << folder.dump();
}

// A disc tag of 0 (another tagger's) names no disc: the song gives the disc its folder
// names, by which clients order a set ripped one folder per disc, or none.
TEST_F(SubsonicServerTest, ADiscTagOfZeroGivesTheFoldersDiscOrNone) {
    add_library_track("/m/Box/CD2/1.flac", "One", "Nova", "Box");
    add_library_track("/m/Solo/1.flac", "Two", "Nova", "Solo");
    library_db->locked([](sqlite::Connection& c) { c.exec("UPDATE library_tracks SET disc_number = 0"); });
    const auto boxed = inner(rest("getSong", "id=" + server::make_subsonic_id("track", "/m/Box/CD2/1.flac")))["song"];
    EXPECT_EQ(boxed["discNumber"], 2);
    const auto solo = inner(rest("getSong", "id=" + server::make_subsonic_id("track", "/m/Solo/1.flac")))["song"];
    EXPECT_FALSE(solo.contains("discNumber")) << solo.dump();
}

// Tags often carry a stray blank ("Nova " beside "Nova"); the index lists the artist once,
// trimmed, and every artist id a song or an album hands out must be that entry's.
TEST_F(SubsonicServerTest, ArtistIdsOfSongsAndAlbumsAreTheIndexEntrys) {
    add_library_track("/m/Nova/1.flac", "One", "Nova ", "Blue");
    add_library_track("/m/Nova/2.flac", "Two", " Nova", "Rouge");
    const auto nova = server::make_subsonic_id("artist", "Nova");
    const auto artists = inner(rest("getArtists"));
    ASSERT_EQ(artists["artists"]["index"].size(), 1u);
    ASSERT_EQ(artists["artists"]["index"][0]["artist"].size(), 1u);
    EXPECT_EQ(artists["artists"]["index"][0]["artist"][0]["id"], nova);

    const auto artist = inner(rest("getArtist", "id=" + nova))["artist"];
    ASSERT_EQ(artist["album"].size(), 2u);
    for (const auto& entry : artist["album"]) {
        EXPECT_EQ(entry["artistId"], nova) << entry.dump();
        const auto album = inner(rest("getAlbum", "id=" + entry["id"].get<std::string>()))["album"];
        EXPECT_EQ(album["artistId"], nova) << album.dump();
        ASSERT_EQ(album["song"].size(), 1u) << entry.dump();
        EXPECT_EQ(album["song"][0]["artistId"], nova);
        EXPECT_EQ(album["song"][0]["albumId"], entry["id"]);
    }
    const auto song = inner(rest("getSong", "id=" + server::make_subsonic_id("track", "/m/Nova/1.flac")))["song"];
    EXPECT_EQ(song["artistId"], nova);
    EXPECT_EQ(song["artist"], "Nova ");
    // An album id a client kept from when the owner came untrimmed still opens.
    EXPECT_EQ(inner(rest("getAlbum", "id=" + server::make_subsonic_id("album", "Nova ::Blue")))["album"]["songCount"], 1);
}

// A collection copied over from a Mac holds some files with accented names decomposed;
// clients showed such an artist twice and its album split in two, half of the songs each.
TEST_F(SubsonicServerTest, ANameInBothUnicodeFormsIsOneArtistAndOneAlbum) {
    const std::string composed = "Beyonc\u00e9", decomposed = "Beyonce\u0301";
    add_library_track("/m/b/1.flac", "One", composed, "Caf\u00e9");
    add_library_track("/m/b/2.flac", "Two", decomposed, "Cafe\u0301");
    add_library_track("/m/b/3.flac", "Three", decomposed, "Cafe\u0301");
    const auto id = server::make_subsonic_id("artist", composed);
    const auto index = inner(rest("getArtists"))["artists"]["index"];
    ASSERT_EQ(index.size(), 1u) << index.dump();
    ASSERT_EQ(index[0]["artist"].size(), 1u) << index.dump();
    EXPECT_EQ(index[0]["artist"][0]["id"], id);
    EXPECT_EQ(index[0]["artist"][0]["albumCount"], 1);

    for (const auto& asked : {id, server::make_subsonic_id("artist", decomposed)}) {
        const auto albums = inner(rest("getArtist", "id=" + asked))["artist"]["album"];
        ASSERT_EQ(albums.size(), 1u) << albums.dump();
        EXPECT_EQ(albums[0]["songCount"], 3);
        EXPECT_EQ(albums[0]["artistId"], id);
        const auto album = inner(rest("getAlbum", "id=" + albums[0]["id"].get<std::string>()))["album"];
        ASSERT_EQ(album["song"].size(), 3u) << album.dump();
        for (const auto& song : album["song"]) {
            EXPECT_EQ(song["artistId"], id) << song.dump();
            EXPECT_EQ(song["albumId"], albums[0]["id"]) << song.dump();
        }
    }
}

// A library track whose file has gone (a drive unplugged, a file deleted before the next
// scan) is refused as the protocol refuses, in the asked form, not as a server fault that a
// downloading client retries without end.
TEST_F(SubsonicServerTest, AFileGoneFromDiskIsRefusedAsNotFound) {
    add_library_track((dir / "gone.flac").string(), "Gone", "Nova", "Blue");
    const std::string id = "id=" + server::make_subsonic_id("track", (dir / "gone.flac").string());
    for (const char* method : {"stream", "download"}) {
        const auto r = rest(method, id);
        EXPECT_EQ(r.status, 200) << method;
        EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json; charset=utf-8") << method;
        EXPECT_EQ(inner(r)["error"]["code"], 70) << method << ": " << r.body;
        EXPECT_EQ(inner(r)["error"]["message"], "not found") << method;
    }
}

// A client syncing for offline use pages through search3 with an empty query (or one of two
// quote marks, as some clients write it): it must get the whole library, each song once,
// however many songs there are; a search with text still gives its matches.
TEST_F(SubsonicServerTest, AnEmptySearchPagesThroughTheWholeLibrary) {
    constexpr int kSongs = 130;
    for (int i = 0; i < kSongs; ++i)
        add_library_track(fmt::format("/m/{:03}.flac", i), fmt::format("Song {:03}", i), i % 2 ? "Odd" : "Even", "Same");
    std::set<std::string> seen;
    std::size_t received = 0;
    for (int offset = 0;; offset += 50) {
        const auto page = inner(rest("search3", "query=&songCount=50&songOffset=" + std::to_string(offset)));
        const auto& songs = page["searchResult3"]["song"];
        for (const auto& s : songs) seen.insert(s["id"].get<std::string>());
        received += songs.size();
        if (songs.size() < 50 || offset > kSongs) break;
    }
    EXPECT_EQ(received, static_cast<std::size_t>(kSongs));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSongs));
    EXPECT_EQ(inner(rest("search3", "songCount=500"))["searchResult3"]["song"].size(), static_cast<std::size_t>(kSongs));
    EXPECT_EQ(inner(rest("search3"))["searchResult3"]["song"].size(), 20u);
    EXPECT_EQ(inner(rest("search3", "query=%22%22&songCount=500"))["searchResult3"]["song"].size(),
              static_cast<std::size_t>(kSongs));
    // Each word anywhere: the 49 songs whose title or path holds a 1.
    EXPECT_EQ(inner(rest("search3", "query=Song+1&songCount=500"))["searchResult3"]["song"].size(), 49u);
    // A search with more hits than the library's own search shows at once pages on to its last hit.
    std::set<std::string> found;
    std::size_t hits = 0;
    for (int offset = 0; offset <= kSongs; offset += 50) {
        const auto page = inner(rest("search3", "query=Song&songCount=50&songOffset=" + std::to_string(offset)));
        for (const auto& s : page["searchResult3"]["song"]) found.insert(s["id"].get<std::string>()), ++hits;
    }
    EXPECT_EQ(hits, static_cast<std::size_t>(kSongs));
    EXPECT_EQ(found, seen);
    EXPECT_EQ(inner(rest("search3", "query=Song&songCount=500"))["searchResult3"]["song"].size(),
              static_cast<std::size_t>(kSongs));
}

// Two tracks whose paths differ in letter case alone (a file system that tells them apart):
// getSong and stream each take the track stored under the id's own path, and for another
// spelling the one added first, the same track for both.
TEST_F(SubsonicServerTest, GetSongAndStreamTakeTheSameTrackForAnId) {
    const auto folder = dir / "Case";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "a.wav", std::ios::binary) << "first";
    std::ofstream(folder / "A.wav", std::ios::binary) << "second";
    add_library_track((folder / "a.wav").string(), "First", "X", "Y");
    add_library_track((folder / "A.wav").string(), "Second", "X", "Y");
    const struct {
        std::string path;
        const char* title;
        const char* bytes;
    } cases[] = {
        {(folder / "a.wav").string(), "First", "first"},
        {(folder / "A.wav").string(), "Second", "second"},
        {(dir / "CASE" / "a.WAV").string(), "First", "first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string id = "id=" + server::make_subsonic_id("track", c.path);
        EXPECT_EQ(inner(rest("getSong", id))["song"]["title"], c.title);
        EXPECT_EQ(rest("stream", id).body, c.bytes);
    }
}

// A library that cannot be read in the middle of a client's offline sync (a damaged or
// vanished table) is an error the client reports and retries, never an ok page without
// songs: that one it takes for the end of the library and keeps the shorter copy.
TEST_F(SubsonicServerTest, ASearchTheLibraryCannotAnswerIsAFailureNotAnEmptyPage) {
    for (int i = 0; i < 4; ++i)
        add_library_track(fmt::format("/m/{}.flac", i), fmt::format("Song {}", i), "Artist", "Album");
    ASSERT_EQ(inner(rest("search3", "query=&songCount=2&songOffset=0"))["searchResult3"]["song"].size(), 2u);
    library_db->locked([](sqlite::Connection& c) { c.exec("ALTER TABLE library_tracks RENAME TO elsewhere"); });
    for (const char* query : {"query=&songCount=2&songOffset=2", "query=Song&songCount=2"}) {
        for (const char* method : {"search3", "search2"}) {
            auto answer = inner(rest(method, query));
            EXPECT_EQ(answer["status"], "failed") << method << " " << query << ": " << answer.dump();
            EXPECT_EQ(answer["error"]["code"], 0) << method << " " << query;
            EXPECT_FALSE(answer.contains("searchResult3") || answer.contains("searchResult2")) << method << " " << query;
        }
    }
}

// A song asked for while the library cannot be read is a failure, not a song gone: told
// "not found" (70), a client drops the song from what it keeps of the library, and one
// that streams it skips it as a file that is no more.
TEST_F(SubsonicServerTest, ASongTheLibraryCannotReadIsAFailureNotASongGone) {
    add_library_track("/m/1.flac", "One", "Artist", "Album");
    const std::string id = "id=" + server::make_subsonic_id("track", "/m/1.flac");
    ASSERT_EQ(inner(rest("getSong", id))["song"]["title"], "One");
    library_db->locked([](sqlite::Connection& c) { c.exec("ALTER TABLE library_tracks RENAME TO elsewhere"); });
    for (const char* method : {"getSong", "stream", "download", "getCoverArt"}) {
        auto answer = inner(rest(method, id));
        EXPECT_EQ(answer["status"], "failed") << method << ": " << answer.dump();
        EXPECT_EQ(answer["error"]["code"], 0) << method << ": " << answer.dump();
        EXPECT_EQ(answer["error"]["message"].get<std::string>().rfind("DB error: ", 0), 0u) << method << ": " << answer.dump();
    }
}

TEST_F(SubsonicServerTest, FormPostsCarryTheParameters) {
    add_library_track("/m/Nova/1.flac", "One", "Nova", "Blue");
    const std::vector<net::Header> form = {{"Content-Type", "application/x-www-form-urlencoded"}};
    const std::string song = "id=" + server::make_subsonic_id("track", "/m/Nova/1.flac");
    struct Case {
        const char* name;
        std::string target, body;
        std::vector<net::Header> headers;
        int code;  // 0: answered "ok"
    };
    const std::vector<Case> cases = {
        {"everything in the body", "/rest/ping.view?f=json",
         "u=anna&t=" + openssl::md5_hex("sesamNaCl") + "&s=NaCl&v=1.16.1&c=py&f=json", form, 0},
        {"a charset after the type", "/rest/ping.view?f=json", "u=anna&p=sesam",
         {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}}, 0},
        {"the query and the body together", "/rest/getSong.view?f=json&" + song, "u=anna&p=sesam", form, 0},
        {"the body's credentials over the query's", "/rest/ping.view?f=json&u=anna&p=wrong", "p=sesam", form, 0},
        {"another type is no form", "/rest/ping.view?f=json", "u=anna&p=sesam", {{"Content-Type", "application/json"}}, 10},
        {"wrong credentials in the body", "/rest/ping.view?f=json", "u=anna&p=nope", form, 40},
    };
    for (const auto& c : cases) {
        auto r = call("POST", c.target, c.body, c.headers);
        EXPECT_EQ(r.status, 200) << c.name;
        auto answer = inner(r);
        if (c.code == 0)
            EXPECT_EQ(answer["status"], "ok") << c.name << ": " << r.body;
        else
            EXPECT_EQ(answer["error"]["code"], c.code) << c.name << ": " << r.body;
    }
    EXPECT_EQ(inner(call("POST", "/rest/getSong?" + song, "u=anna&p=sesam&f=json", form))["song"]["title"], "One");
    // A body is bounded like every other on this port, and refused from its declared length.
    auto large = call("POST", "/rest/ping.view", "u=anna&p=sesam&x=" + std::string(8192, 'a'), form);
    EXPECT_EQ(large.status, 413);
}

TEST_F(SubsonicServerTest, TheExtensionListNeedsNoCredentials) {
    for (const char* target : {"/rest/getOpenSubsonicExtensions.view?f=json", "/rest/getOpenSubsonicExtensions?u=anna&p=no&f=json"}) {
        auto r = call("GET", target);
        EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json; charset=utf-8");
        EXPECT_EQ(dump(inner(r)["openSubsonicExtensions"]), R"([{"name":"formPost","versions":[1]}])") << target;
    }
    // No login was asked for, so none is shown as the last one.
    EXPECT_FALSE(server::last_subsonic_access());
    EXPECT_EQ(inner(call("GET", "/rest/ping.view?f=json"))["error"]["code"], 10);
    ASSERT_TRUE(server::save_subsonic_server_config(*settings, {false, "anna", "", false, false}).ok());
    EXPECT_EQ(inner(call("GET", "/rest/getOpenSubsonicExtensions?f=json"))["error"]["code"], 403);
}

TEST_F(SubsonicServerTest, EveryAlbumIdHandedOutOpensWithItsSongs) {
    const auto folder = dir / "music";
    std::filesystem::create_directories(folder);
    test::write_wav(folder / "1.wav");
    test::write_wav(folder / "2.wav");
    std::ofstream(folder / "cover.jpg", std::ios::binary) << "\xFF\xD8\xFF jpeg";
    // A compilation with a song of Alpha's, Alpha's own album, a song of no album and an
    // album of no artist.
    add_library_track((folder / "1.wav").string(), "Hit", "Alpha", "Best Of Σ");
    add_library_track((folder / "2.wav").string(), "Other", "Beta", "Best Of Σ");
    add_library_track("/m/a/own.flac", "Own", "Alpha", "Solo");
    add_library_track("/m/a/loose.flac", "Loose", "Alpha", std::nullopt);
    add_library_track("/m/x/anon.flac", "Anon", std::nullopt, "Anon");
    library_db->locked([&](sqlite::Connection& c) {
        c.exec("UPDATE library_tracks SET album_artist = 'Various Artists' WHERE album = 'Best Of Σ'");
    });

    std::map<std::string, std::size_t> handed_out;  // album id -> the songCount it came with
    std::set<std::string> with_cover;
    const auto index = inner(rest("getArtists"))["artists"]["index"];
    for (const auto& letter : index)
        for (const auto& a : letter["artist"]) {
            auto artist = inner(rest("getArtist", "id=" + a["id"].get<std::string>()))["artist"];
            for (const auto& album : artist["album"]) {
                if (album.contains("coverArt")) {
                    EXPECT_EQ(album["coverArt"], album["id"]);
                    with_cover.insert(album["id"]);
                }
                handed_out[album["id"]] = album["songCount"];
            }
        }
    const auto songs = inner(rest("search3"))["searchResult3"]["song"];
    for (const auto& song : songs) {
        EXPECT_EQ(song["albumId"], song["parent"]) << song["title"];
        EXPECT_TRUE(handed_out.contains(song["parent"])) << song["title"];
    }
    ASSERT_EQ(handed_out.size(), 4u);  // the compilation, Solo, Alpha's loose song, Anon
    for (const auto& [id, count] : handed_out) {
        auto album = inner(rest("getAlbum", "id=" + id))["album"];
        EXPECT_GT(count, 0u) << album["name"];
        EXPECT_EQ(album["song"].size(), count) << album["name"];
        for (const auto& song : album["song"]) EXPECT_EQ(song["parent"], id) << album["name"];
    }

    const auto compilation = server::make_subsonic_id("album", "Various Artists::Best Of Σ");
    // Only the album whose folder has a picture hands out a cover id.
    EXPECT_EQ(with_cover, std::set<std::string>{compilation});
    auto alpha = inner(rest("getArtist", "id=" + server::make_subsonic_id("artist", "Alpha")))["artist"];
    ASSERT_EQ(alpha["album"].size(), 3u);
    EXPECT_EQ(alpha["album"][0]["id"], compilation);
    EXPECT_EQ(alpha["album"][0]["artist"], "Various Artists");
    EXPECT_EQ(alpha["album"][0]["songCount"], 2);
    EXPECT_EQ(alpha["album"][2]["name"], "Unknown Album");

    // Covers by album and by artist: the first picture among their songs.
    for (const auto& id : {compilation, server::make_subsonic_id("artist", "Alpha")}) {
        auto cover = rest("getCoverArt", "id=" + id);
        EXPECT_EQ(cover.header("Content-Type").value_or(""), "image/jpeg") << cover.body;
        EXPECT_EQ(cover.body, "\xFF\xD8\xFF jpeg");
    }
    EXPECT_EQ(inner(rest("getCoverArt", "id=" + server::make_subsonic_id("album", "Alpha::Solo")))["error"]["message"],
              "no cover art");
    EXPECT_EQ(inner(rest("getCoverArt", "id=" + server::make_subsonic_id("album", "Nobody::Nothing")))["error"]["message"],
              "not found");
}

// Clients show an artist's album count in the index and then the albums its page lists; the
// two must agree however the tags file the songs: songs of no album (or a blank one) are
// one entry, an album name under two album artists two, a compilation its artists' own.
TEST_F(SubsonicServerTest, AnArtistsAlbumCountIsWhatItsPageLists) {
    add_library_track("/m/a/solo.flac", "Solo", "Alpha", "Solo");
    add_library_track("/m/a/loose.flac", "Loose", "Alpha", std::nullopt);
    add_library_track("/m/a/blank.flac", "Blank", "Alpha", "  ");
    add_library_track("/m/a/hits.flac", "Own hit", "Alpha", "Hits");
    add_library_track("/m/v/hits.flac", "Shared hit", "Alpha", "Hits");
    add_library_track("/m/v/beta.flac", "Beta's hit", "Beta", "Hits");
    add_library_track("/m/n/anon.flac", "Anon", std::nullopt, std::nullopt);
    add_library_track("/m/n/anon2.flac", "Anon two", std::nullopt, "Unknown Album");
    library_db->locked([&](sqlite::Connection& c) {
        c.exec("UPDATE library_tracks SET album_artist = 'Various Artists' WHERE path LIKE '/m/v/%'");
    });
    const std::map<std::string, std::size_t> expected = {
        {"Alpha", 4},  // Solo, the loose and blank songs, Hits and the compilation Hits
        {"Beta", 1},
        {"Various Artists", 1},
        {"", 2},  // no album and an album of that name
    };
    for (const std::string method : {"getArtists", "getIndexes"}) {
        const auto answer = inner(rest(method));
        std::map<std::string, std::size_t> counts;
        for (const auto& letter : answer[method == "getArtists" ? "artists" : "indexes"]["index"])
            for (const auto& a : letter["artist"]) {
                const std::string id = a["id"];
                const std::size_t count = a["albumCount"];
                counts[a["name"]] = count;
                const auto page = inner(rest("getArtist", "id=" + id))["artist"];
                EXPECT_EQ(page["album"].size(), count) << method << " " << a["name"];
                EXPECT_EQ(page["albumCount"], count) << method << " " << a["name"];
                const auto folder = inner(rest("getMusicDirectory", "id=" + id))["directory"];
                EXPECT_EQ(folder["child"].size(), count) << method << " " << a["name"];
            }
        EXPECT_EQ(counts, expected) << method;
    }
}

// An artist's page reads the tracks of each other album artist it lists albums of once, not
// once per album: an artist on many compilations read all of "Various Artists" as often.
TEST_F(SubsonicServerTest, AnArtistOnManyCompilationsReadsTheirAlbumArtistOnce) {
    add_library_track("/m/ana/own.flac", "Own", "Ana", "Own");
    const auto add_compilation = [&](int n) {
        for (const char* artist : {"Ana", "Ben"})
            add_library_track(fmt::format("/m/va/{}/{}.flac", n, artist), "Hit", artist, fmt::format("Hits {}", n));
        library_db->locked([](sqlite::Connection& c) {
            c.exec("UPDATE library_tracks SET album_artist = 'Various Artists' WHERE path LIKE '/m/va/%'");
        });
    };
    const auto query = server::parse_query_pairs("id=" + server::make_subsonic_id("artist", "Ana"));
    const auto page_reads = [&](std::size_t albums) {
        server::SubsonicReply reply;
        const auto ran = test::statements_run(
            *library_db, [&] { reply = server::handle_subsonic_method("getArtist", query, *library_db); });
        const auto& listed = std::get<server::SubsonicDocument>(reply).envelope["subsonic-response"]["artist"]["album"];
        EXPECT_EQ(listed.size(), albums);
        for (const auto& album : listed)
            EXPECT_EQ(album["songCount"], album["name"] == "Own" ? 1 : 2) << album["name"];
        return ran.size();
    };
    add_compilation(1);
    const auto with_one = page_reads(2);
    for (int n = 2; n <= 6; ++n) add_compilation(n);
    EXPECT_EQ(page_reads(7), with_one);
}

// An album id joins owner and name with "::"; names that end or begin with a colon, or hold
// "::" themselves, must still open the album their artist's page lists.
TEST_F(SubsonicServerTest, AlbumIdsOfNamesWithColonsOpen) {
    const auto folder = dir / "colons";
    std::filesystem::create_directories(folder);
    test::write_wav(folder / "1.wav");
    std::ofstream(folder / "cover.jpg", std::ios::binary) << "\xFF\xD8\xFF jpeg";
    struct Case {
        std::string path, artist, album;
    };
    const std::vector<Case> cases = {
        {(folder / "1.wav").string(), ":wumpscut:", "Bunkertor 7"},
        {"/m/w/2.flac", ":wumpscut:", ":Totmacher:"},
        {"/m/n/3.flac", "Nova", ":Ritual"},
        {"/m/x/4.flac", "X::Y", "Z::"},
        {"/m/e/5.flac", "Edge:", "::"},
    };
    for (const auto& c : cases) add_library_track(c.path, "Song", c.artist, c.album);
    for (const auto& c : cases) {
        const auto name = c.artist + " / " + c.album;
        auto listed = inner(rest("getArtist", "id=" + server::make_subsonic_id("artist", c.artist)))["artist"]["album"];
        std::string id;
        for (const auto& a : listed)
            if (a["name"] == c.album) id = a["id"];
        ASSERT_EQ(id, server::make_subsonic_id("album", c.artist + "::" + c.album)) << name;
        auto album = inner(rest("getAlbum", "id=" + id))["album"];
        EXPECT_EQ(album["name"], c.album) << name;
        EXPECT_EQ(album["artist"], c.artist) << name;
        ASSERT_EQ(album["song"].size(), 1u) << name;
        EXPECT_EQ(album["song"][0]["id"], server::make_subsonic_id("track", c.path)) << name;
    }
    auto cover = rest("getCoverArt", "id=" + server::make_subsonic_id("album", ":wumpscut:::Bunkertor 7"));
    EXPECT_EQ(cover.body, "\xFF\xD8\xFF jpeg");
    EXPECT_EQ(inner(rest("getAlbum", "id=" + server::make_subsonic_id("album", "A:::::B")))["error"]["code"], 70);
}

// A client fetches every cover id it is given and shows what comes back. A compilation whose
// picture lies in one disc's folder only has a cover; the artist of a song on the other
// disc has none of their own songs.
TEST_F(SubsonicServerTest, EveryCoverIdHandedOutGivesAPicture) {
    const auto one = dir / "Hits" / "CD1", two = dir / "Hits" / "CD2";
    std::filesystem::create_directories(one);
    std::filesystem::create_directories(two);
    test::write_wav(one / "1.wav");
    test::write_wav(two / "2.wav");
    std::ofstream(two / "cover.jpg", std::ios::binary) << "\xFF\xD8\xFF jpeg";
    add_library_track((one / "1.wav").string(), "A", "Alpha", "Hits");
    add_library_track((two / "2.wav").string(), "B", "Beta", "Hits");
    library_db->locked([](sqlite::Connection& c) { c.exec("UPDATE library_tracks SET album_artist = 'Various Artists'"); });
    std::set<std::string> ids;
    for (const char* name : {"Alpha", "Beta", "Various Artists"}) {
        const auto artist = inner(rest("getArtist", "id=" + server::make_subsonic_id("artist", name)))["artist"];
        ASSERT_EQ(artist["album"].size(), 1u) << name << ": " << artist.dump();
        EXPECT_TRUE(artist["album"][0].contains("coverArt")) << name;
        for (const auto* entry : {&artist, &artist["album"][0]})
            if (entry->contains("coverArt")) ids.insert((*entry)["coverArt"]);
        const auto album = inner(rest("getAlbum", "id=" + artist["album"][0]["id"].get<std::string>()))["album"];
        for (const auto& song : album["song"])
            if (song.contains("coverArt")) ids.insert(song["coverArt"]);
    }
    EXPECT_TRUE(ids.contains(server::make_subsonic_id("artist", "Beta")));
    for (const auto& id : ids) {
        const auto cover = rest("getCoverArt", "id=" + id);
        EXPECT_EQ(cover.body, "\xFF\xD8\xFF jpeg") << server::parse_subsonic_id(id)->second;
    }
}

// A client keeps the ids it was given; after the library changed under them it must be told
// they name nothing now, in the protocol's way, or it shows (and caches) empty pages.
TEST_F(SubsonicServerTest, IdsFromBeforeARescanAreNotFound) {
    add_library_track("/m/Nova/1.flac", "One", "Nova", "Blue Moon");
    const auto album = server::make_subsonic_id("album", "Nova::Blue");  // since retagged "Blue Moon"
    const auto artist = server::make_subsonic_id("artist", "Nova Trio");  // since renamed "Nova"
    struct Case {
        const char* method;
        std::string id;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"getAlbum", album, "album not found"},
        {"getMusicDirectory", album, "album not found"},
        {"getArtist", artist, "artist not found"},
        {"getMusicDirectory", artist, "artist not found"},
    };
    for (const auto& c : cases) {
        const auto answer = inner(rest(c.method, "id=" + c.id));
        EXPECT_EQ(answer["status"], "failed") << c.method << " " << c.message;
        EXPECT_EQ(answer["error"]["code"], 70) << c.method << " " << c.message;
        EXPECT_EQ(answer["error"]["message"], c.message) << c.method;
    }
    // The ids of today still open.
    EXPECT_EQ(inner(rest("getAlbum", "id=" + server::make_subsonic_id("album", "Nova::Blue Moon")))["album"]["songCount"], 1);
    EXPECT_EQ(inner(rest("getArtist", "id=" + server::make_subsonic_id("artist", "Nova")))["artist"]["albumCount"], 1);
}

// A picture's type comes from a tag that anyone may have written; it goes out as a header.
TEST_F(SubsonicServerTest, ACoversTypeFromItsTagCannotAddHeaders) {
    const auto track = dir / "injected.mp3";
    ASSERT_TRUE(test::make_with_ffmpeg(track, test::ToneSpec{.seconds = 0.3}, "-c:a libmp3lame"));
    const std::string jpeg("\xFF\xD8\xFF\xE0 jfif", 8);
    {
        TagLib::MPEG::File f(track.c_str());
        auto* fr = new TagLib::ID3v2::AttachedPictureFrame;
        fr->setType(TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        fr->setMimeType("image/jpeg\r\nSet-Cookie: session=stolen");
        fr->setPicture(TagLib::ByteVector(jpeg.data(), static_cast<unsigned>(jpeg.size())));
        f.ID3v2Tag(true)->addFrame(fr);
        ASSERT_TRUE(f.save());
    }
    add_library_track(track.string(), "I", "A", "B");
    auto cover = rest("getCoverArt", "id=" + server::make_subsonic_id("track", track.string()));
    EXPECT_EQ(cover.status, 200);
    EXPECT_EQ(cover.header("Content-Type"), "image/jpeg");
    EXPECT_FALSE(cover.header("Set-Cookie"));
    EXPECT_EQ(cover.body, jpeg);
}

TEST_F(SubsonicServerTest, FilesAndCoversComeFromTheStoredPath) {
    const auto folder = dir / "music";
    std::filesystem::create_directories(folder);
    test::write_wav(folder / "Song.wav");
    std::ofstream(folder / "song.wav", std::ios::binary) << "not the library's file";
    std::ofstream(folder / "cover.jpg", std::ios::binary) << "\xFF\xD8\xFF jpeg";
    std::ofstream(folder / "noext", std::ios::binary) << "x";
    const std::string stored = (folder / "Song.wav").string();
    add_library_track(stored, "S", "A", "B");
    add_library_track((folder / "noext").string(), "N", "A", "B");

    std::string library_bytes;
    {
        std::ifstream in(stored, std::ios::binary);
        library_bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto other_case = (folder / "song.wav").string();
    auto file = rest("stream", "id=" + server::make_subsonic_id("track", other_case));
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, library_bytes);

    net::Request ranged;
    ranged.url = base + "/rest/download?u=anna&p=sesam&id=" + server::make_subsonic_id("track", stored);
    ranged.headers = {{"Range", "bytes=0-3"}};
    auto part = net::client().send(ranged);
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "RIFF");

    // Saved under its own name; a stream is no download.
    const std::string unusual = (folder / "Lied \"ä\".wav").string();
    std::filesystem::copy_file(stored, unusual);
    add_library_track(unusual, "L", "A", "B");
    EXPECT_EQ(rest("download", "id=" + server::make_subsonic_id("track", unusual)).header("Content-Disposition"),
              "attachment; filename=\"Lied ____.wav\"; filename*=UTF-8''Lied%20%22%C3%A4%22.wav");
    EXPECT_FALSE(file.header("Content-Disposition"));

    auto cover = rest("getCoverArt", "id=" + server::make_subsonic_id("track", other_case));
    EXPECT_EQ(cover.header("Content-Type").value_or(""), "image/jpeg");
    EXPECT_EQ(cover.body, "\xFF\xD8\xFF jpeg");

    auto noext = rest("stream", "id=" + server::make_subsonic_id("track", (folder / "noext").string()));
    EXPECT_EQ(noext.status, 400);
    EXPECT_EQ(noext.body, "unknown extension");
    EXPECT_EQ(inner(rest("stream", "id=" + server::make_subsonic_id("track", "/etc/passwd")))["error"]["message"],
              "not found");

    // A device or a FIFO put in a library track's place is neither streamed nor waited on.
    const auto zero = folder / "zero.wav", pipe = folder / "pipe.wav";
    std::filesystem::create_symlink("/dev/zero", zero);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    for (const auto& p : {zero, pipe}) {
        add_library_track(p.string(), "X", "A", "B");
        auto served = rest("stream", "id=" + server::make_subsonic_id("track", p.string()));
        EXPECT_EQ(served.status, 200) << p;
        EXPECT_EQ(inner(served)["error"]["code"], 70) << p << ": " << served.body.substr(0, 200);
    }
}

// Every kind of file the library takes in goes out with its audio type, in the song and on
// the stream alike: a player that goes by the type (as the phones' own ones do) plays
// nothing sent as bare octets, an audiobook in .m4b or a set in .mka among them.
TEST_F(SubsonicServerTest, EveryKindOfTrackGoesOutWithItsAudioType) {
    const auto folder = dir / "kinds";
    std::filesystem::create_directories(folder);
    const std::map<std::string, std::string> expected = {
        {"mp3", "audio/mpeg"}, {"m4a", "audio/mp4"}, {"m4b", "audio/mp4"}, {"m4p", "audio/mp4"},
        {"alac", "audio/mp4"}, {"mp4", "audio/mp4"}, {"mka", "audio/x-matroska"}, {"webm", "audio/webm"},
        {"ape", "audio/x-ape"}, {"wv", "audio/x-wavpack"}, {"mpc", "audio/x-musepack"}, {"tta", "audio/x-tta"},
        {"dsf", "audio/x-dsf"}, {"flac", "audio/flac"}, {"opus", "audio/opus"}, {"wav", "audio/wav"},
    };
    for (const auto ext : library::kBuiltinAudioExtensions) {
        SCOPED_TRACE(std::string(ext));
        const auto path = folder / fmt::format("track.{}", ext);
        std::ofstream(path, std::ios::binary) << "audio bytes";
        add_library_track(path.string(), "T", "A", "B");
        const std::string id = "id=" + server::make_subsonic_id("track", path.string());
        const auto song = inner(rest("getSong", id))["song"];
        ASSERT_TRUE(song.contains("contentType")) << song.dump();
        const auto type = song["contentType"].get<std::string>();
        EXPECT_TRUE(type.starts_with("audio/")) << type;
        if (const auto it = expected.find(std::string(ext)); it != expected.end()) {
            EXPECT_EQ(type, it->second);
        }
        const auto file = rest("stream", id);
        EXPECT_EQ(file.status, 200);
        EXPECT_EQ(file.header("Content-Type").value_or(""), type);
        EXPECT_EQ(file.body, "audio bytes");
    }
}

TEST_F(SubsonicServerTest, ConfigurationKeepsThePasswordInTheCredentialStore) {
    EXPECT_EQ(setting("subsonic_server.config").value_or(""),
              R"({"enabled":true,"username":"anna","password":"","allow_anonymous":false,"password_set":false})");
    EXPECT_EQ(current("subsonic_server.password"), "sesam");
    auto effective = server::effective_subsonic_server_config(*settings);
    EXPECT_TRUE(effective.password_set);
    // An empty password keeps the one in effect.
    ASSERT_TRUE(server::save_subsonic_server_config(*settings, {true, "bob", "", false, false}).ok());
    EXPECT_EQ(server::effective_subsonic_server_config(*settings).password, "sesam");

    store->set_available(false);
    auto refused = server::save_subsonic_server_config(*settings, {true, "bob", "neu", false, false});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "Schlüsselbund des Systems nicht verfügbar — Zugangsdaten werden nicht unverschlüsselt gespeichert.");
    auto none = server::save_subsonic_server_config(*settings, {true, "bob", "", false, false});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), std::string(secrets::kStoreUnavailableText));
    store->set_available(true);
    ASSERT_TRUE(secrets::delete_secret("subsonic_server.password").ok());
    none = server::save_subsonic_server_config(*settings, {true, "bob", "", false, false});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), std::string(server::kSubsonicEmptyPasswordText));

    db.set("subsonic_server.config", R"({"enabled":true,"password":""})");
    EXPECT_FALSE(server::load_subsonic_server_config(*settings).enabled);
}

// The password goes to the credential store before the settings are written: when that
// write fails, the caller is told nothing was saved, so the password in force before stays
// in force (or none, where there was none) and clients keep signing in as they did.
TEST_F(SubsonicServerTest, ASaveWhoseSettingsWriteFailsKeepsThePasswordInForce) {
    sqlite::Connection::open((dir / "settings.db").string())
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'subsonic_server.config' "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    EXPECT_FALSE(server::save_subsonic_server_config(*settings, {true, "anna", "neu", false, false}).ok());
    EXPECT_EQ(current("subsonic_server.password"), "sesam");
    EXPECT_EQ(inner(rest("ping"))["status"], "ok");

    ASSERT_TRUE(secrets::delete_secret("subsonic_server.password").ok());
    EXPECT_FALSE(server::save_subsonic_server_config(*settings, {true, "anna", "neu", false, false}).ok());
    EXPECT_EQ(current("subsonic_server.password"), std::nullopt);
    EXPECT_FALSE(server::effective_subsonic_server_config(*settings).password_set);
}

// A password kept in a keyring that is locked (as after an automatic login) or not
// answering is not a wrong or a missing password: a client told either asks its user for
// new credentials or drops the account, while the next try may well sign in.
TEST_F(SubsonicServerTest, AKeyringThatCannotBeReadIsNotAWrongPassword) {
    using Store = secrets::MemoryCredentialStore;
    struct Case {
        const char* name;
        std::function<void(Store&)> break_store;
    };
    const std::vector<Case> cases = {
        {"store gone", [](Store& s) { s.set_available(false); }},
        {"entry unreadable", [](Store& s) { s.make_unreadable("subsonic_server.password"); }},
        {"no answer in time", [](Store& s) { s.make_unanswered("subsonic_server.password"); }},
    };
    const std::string token = "u=anna&t=" + openssl::md5_hex("sesamNaCl") + "&s=NaCl";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto broken = std::make_shared<Store>();
        broken->put(secrets::kService, "subsonic_server.password", "sesam");
        c.break_store(*broken);
        secrets::use_credential_store(broken);
        // Saved from the settings page without retyping it, the password is not missing:
        // the keyring is named, and the stored account stays as it was.
        const auto before = setting("subsonic_server.config");
        auto kept = server::save_subsonic_server_config(*settings, {true, "anna", "", false, false});
        ASSERT_FALSE(kept.ok());
        EXPECT_EQ(kept.error(), std::string(secrets::kStoreUnavailableText));
        EXPECT_EQ(setting("subsonic_server.config"), before);
        for (const std::string& query : {std::string("u=anna&p=sesam"), token}) {
            // More tries than the address may fail before it is made to wait.
            for (int i = 0; i < 12; ++i) {
                const auto answer = inner(call("GET", "/rest/ping?f=json&" + query));
                ASSERT_EQ(answer["status"], "failed") << query;
                ASSERT_EQ(answer["error"]["code"], 0) << query << ": " << answer.dump();
                ASSERT_EQ(answer["error"]["message"],
                          "the server's password cannot be read from the system keyring now, try again later");
            }
        }
        // Not counted as guesses: once the keyring answers, the same client signs in at once.
        auto mended = std::make_shared<Store>();
        mended->put(secrets::kService, "subsonic_server.password", "sesam");
        secrets::use_credential_store(mended);
        EXPECT_EQ(inner(call("GET", "/rest/ping?f=json&" + token))["status"], "ok");
    }
    // Where no password is stored at all the answer stays the one that says so.
    auto empty = std::make_shared<Store>();
    secrets::use_credential_store(empty);
    EXPECT_EQ(inner(rest("ping"))["error"]["code"], 40);
    secrets::use_credential_store(store);
}

TEST(SubsonicInfo, NamesThePlainPortAndTheNote) {
    server::clear_subsonic_access();
    auto info = server::subsonic_server_info_for({false, "", "", false, false}, 4533);
    EXPECT_TRUE(info.rest_url.ends_with(":4533/rest")) << info.rest_url;
    EXPECT_EQ(info.note, "Server ist deaktiviert — aktiviere ihn in den Einstellungen");
    EXPECT_FALSE(info.last_access);
    server::record_subsonic_access({{"c", std::string(58, 'x') + "äöü"}}, true);
    auto access = server::last_subsonic_access();
    ASSERT_TRUE(access);
    EXPECT_EQ(access->client, std::string(58, 'x') + "äö");
    EXPECT_TRUE(access->at.ends_with("+00:00"));
}

}  // namespace
