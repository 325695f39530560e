// Tag writing, the change log and its undo, and renaming, on files ffmpeg makes; the tags
// are read back by ffprobe, a reader that is not ours.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "settings/db_dir.hpp"
#include "integrations/tag_probe.hpp"
#include "integrations/tag_writer.hpp"
#include "stats/stats_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace mavelin::integrations {
namespace {

namespace fs = std::filesystem;
using mavelin::test::invoke;
using mavelin::test::TempDir;
using mavelin::test::TestApp;
using namespace mavelin::stats::test;
using mavelin::test::probe_tags;

std::string bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Store {
    TempDir dir;
    std::shared_ptr<stats::StatsDatabase> db = open_store(dir);
    TestApp app;
    Store() {
        app.state().manage(db);
        app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{dir.path() / "program-data"}));
    }
    fs::path make(const std::string& name, const std::string& extra = "") {
        fs::path p = dir.path() / name;
        EXPECT_TRUE(test::make_with_ffmpeg(p, {}, extra)) << name;
        return p;
    }
};

TEST(TagWriting, EachFormatReadsBackThroughFfprobe) {
    Store s;
    for (const char* name : {"a.mp3", "b.flac", "c.m4a", "d.wav"}) {
        SCOPED_TRACE(name);
        fs::path p = s.make(name);
        fs::permissions(p, fs::perms(0640));
        auto r = invoke(s.app, "write_track_metadata",
                        json{{"path", p.string()}, {"title", "Tïtle"}, {"artist", "Art"}, {"album", "Alb"},
                             {"year", 1999}, {"trackNumber", 4}, {"genre", "Jazz"}});
        ASSERT_TRUE(r.ok) << r.text;
        auto t = probe_tags(p);
        EXPECT_EQ(t.value("title", ""), "Tïtle") << t.dump();
        EXPECT_EQ(t.value("artist", ""), "Art");
        EXPECT_EQ(t.value("album", ""), "Alb");
        EXPECT_EQ(t.value("genre", ""), "Jazz");
        EXPECT_EQ(t.value("track", "").substr(0, 1), "4");
        EXPECT_EQ((fs::status(p).permissions() & fs::perms::all), fs::perms(0640));
    }
    std::size_t files = 0;
    for (auto& e : fs::directory_iterator(s.dir.path()))
        if (e.path().filename().string().find(".tagwrite-") != std::string::npos) ++files;
    EXPECT_EQ(files, 0u);
}

TEST(TagWriting, UndoRestoresTheFilesOwnTagsAndRemovesAddedOnes) {
    Store s;
    fs::path p = s.make("plain.flac");  // no title tag at all
    ASSERT_TRUE(invoke(s.app, "write_track_metadata",
                       json{{"path", p.string()}, {"title", "New"}, {"genre", "Rock"}, {"releaseDate", "2001-02-03"}})
                    .ok);
    EXPECT_EQ(probe_tags(p).value("title", ""), "New");
    const auto old_value = text(*s.db, "SELECT old_value FROM metadata_changes");
    EXPECT_EQ(old_value,
              R"({"title":null,"artist":null,"album":null,"year":null,"track_number":null,"genre":null})");
    EXPECT_EQ(text(*s.db, "SELECT new_value FROM metadata_changes"),
              R"({"title":"New","artist":null,"album":null,"year":null,"track_number":null,"genre":"Rock"})");
    const auto id = count(*s.db, "SELECT id FROM metadata_changes");
    for (int round = 0; round < 2; ++round) {  // undoing twice succeeds both times
        auto u = invoke(s.app, "undo_metadata_change", json{{"id", id}});
        ASSERT_TRUE(u.ok) << u.text;
        auto t = probe_tags(p);
        EXPECT_FALSE(t.contains("title")) << t.dump();  // not the file name
        EXPECT_FALSE(t.contains("genre")) << t.dump();
        EXPECT_EQ(t.value("date", ""), "2001-02-03") << t.dump();  // belongs to neither snapshot
    }
    EXPECT_EQ(count(*s.db, "SELECT undone FROM metadata_changes"), 1);
    EXPECT_EQ(invoke(s.app, "undo_metadata_change", json{{"id", 999}}).error(), "Änderung nicht gefunden");
    exec(*s.db, "INSERT INTO metadata_changes (ts, op, path, old_value, new_value) VALUES (0, 'tag', '" + p.string() +
                    "', '', '')");
    EXPECT_EQ(invoke(s.app, "undo_metadata_change", json{{"id", id + 1}}).error().rfind("Snapshot defekt: ", 0), 0u);
    exec(*s.db, "INSERT INTO metadata_changes (ts, op, path, old_value, new_value) VALUES (0, 'x', 'p', '', '')");
    EXPECT_EQ(invoke(s.app, "undo_metadata_change", json{{"id", id + 2}}).error(),
              "Diese Änderung lässt sich (noch) nicht rückgängig machen");
}

TEST(TagWriting, SnapshotReadFormAcceptsObjectsAndArraysOnly) {
    EXPECT_EQ(parse_snapshot(R"({"year":1999,"title":"A","extra":1})").title, "A");
    EXPECT_EQ(parse_snapshot(R"(["A",null,null,7,null,null])").year, 7u);
    for (const char* bad : {R"({"title":1})", R"({"year":-1})", R"({"year":1.5})", R"({"year":4294967296})",
                            R"({"title":"a","title":"b"})", R"([1,2])", "", "5"})
        EXPECT_THROW(parse_snapshot(bad), Error) << bad;
}

TEST(TagWriting, CorruptOrUnsupportedFilesStayAsTheyWere) {
    Store s;
    fs::path junk = s.dir.path() / "junk.mp3";
    std::ofstream(junk) << "not audio at all";
    fs::path text_file = s.dir.path() / "notes.txt";
    std::ofstream(text_file) << "hello";
    for (const auto& p : {junk, text_file}) {
        const std::string before = bytes(p);
        auto r = invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"title", "X"}});
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error().rfind("Failed to", 0), 0u) << r.error();
        EXPECT_EQ(bytes(p), before);
    }
    EXPECT_EQ(invoke(s.app, "write_track_metadata", json{{"path", (s.dir.path() / "gone.mp3").string()}})
                  .error()
                  .rfind("Failed to open file: ", 0),
              0u);
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM metadata_changes"), 0);
}

TEST(Renaming, NewNamesLogAndUndo) {
    Store s;
    fs::path p = s.make("old.mp3");
    auto r = invoke(s.app, "rename_track_to", json{{"path", p.string()}, {"newStem", " a/b:c?d "}});
    ASSERT_TRUE(r.ok) << r.text;
    const std::string renamed = (s.dir.path() / "a_b_c_d.mp3").string();
    EXPECT_EQ(r.value(), renamed);
    EXPECT_TRUE(fs::exists(renamed));
    EXPECT_EQ(text(*s.db, "SELECT op || '|' || path || '|' || old_value || '|' || new_value FROM metadata_changes"),
              "rename|" + renamed + "|" + p.string() + "|" + renamed);
    EXPECT_EQ(invoke(s.app, "rename_track_to", json{{"path", renamed}, {"newStem", "a_b_c_d"}}).value(), renamed);
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM metadata_changes"), 1);
    EXPECT_EQ(invoke(s.app, "rename_track_to", json{{"path", renamed}, {"newStem", " \t"}}).error(),
              "Neuer Name ist leer.");
    EXPECT_FALSE(invoke(s.app, "rename_track_to", json{{"path", renamed}, {"newStem", std::string("x\0y", 3)}}).ok);
    EXPECT_EQ(invoke(s.app, "rename_track_to", json{{"path", p.string()}, {"newStem", "z"}}).error(),
              "Datei nicht gefunden — vermutlich verschoben oder bereits umbenannt.");

    auto f = invoke(s.app, "rename_track_file", json{{"path", renamed}, {"artist", "AC/DC"}, {"title", "T"}});
    EXPECT_EQ(f.value(), (s.dir.path() / "AC_DC - T.mp3").string());

    const auto id = count(*s.db, "SELECT MAX(id) FROM metadata_changes");
    ASSERT_TRUE(invoke(s.app, "undo_metadata_change", json{{"id", id}}).ok);
    EXPECT_TRUE(fs::exists(renamed));
    // A file that appeared at the old name blocks the undo; both files stay.
    ASSERT_TRUE(invoke(s.app, "rename_track_file", json{{"path", renamed}, {"artist", "X"}, {"title", "Y"}}).ok);
    std::ofstream(renamed) << "intruder";
    auto u = invoke(s.app, "undo_metadata_change", json{{"id", id + 1}});
    EXPECT_EQ(u.error().rfind("Zurück-Umbenennen fehlgeschlagen: ", 0), 0u) << u.text;
    EXPECT_EQ(bytes(renamed), "intruder");
    EXPECT_TRUE(fs::exists(s.dir.path() / "X - Y.mp3"));
    EXPECT_EQ(count(*s.db, "SELECT undone FROM metadata_changes WHERE id = " + std::to_string(id + 1)), 0);
}

TEST(Renaming, OntoAnExistingFileIsRefusedAndBothStay) {
    Store s;
    fs::path a = s.make("a.mp3");
    fs::path b = s.dir.path() / "b.mp3";
    std::ofstream(b) << "other";
    const std::string a_bytes = bytes(a);
    EXPECT_EQ(invoke(s.app, "rename_track_to", json{{"path", a.string()}, {"newStem", "b"}}).error(),
              "Datei existiert bereits: b.mp3");
    EXPECT_EQ(bytes(a), a_bytes);
    EXPECT_EQ(bytes(b), "other");
}


// An MP3 carrying ID3v2.3 and ID3v1, as many taggers leave them: a write keeps v2.3 and
// says the same in v1, which some players read instead.
TEST(TagWriting, AnMp3KeepsItsId3v2VersionAndItsId3v1TagSaysTheSame) {
    Store s;
    fs::path p = s.make("both.mp3");
    const std::string py = "/usr/bin/python3 -c \"import sys\nfrom mutagen.id3 import ID3, TIT2, TPE1, TCON\n"
                           "t = ID3(); t.add(TIT2(encoding=1, text='Old')); t.add(TPE1(encoding=1, text='Band'));"
                           " t.add(TCON(encoding=1, text='Rock')); t.save(sys.argv[1], v1=2, v2_version=3)\" '" +
                           p.string() + "'";
    ASSERT_EQ(std::system(py.c_str()), 0);
    auto r = invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"title", "New"}, {"genre", "Jazz"}});
    ASSERT_TRUE(r.ok) << r.text;
    const std::string read = test::run(
        "/usr/bin/python3 -c \"import sys, json\nfrom mutagen.id3 import ID3, ParseID3v1\n"
        "t = ID3(sys.argv[1]); f = open(sys.argv[1], 'rb'); f.seek(-128, 2); v1 = ParseID3v1(f.read(128)) or {}\n"
        "print(json.dumps({'version': list(t.version), 'v2': {k: str(t[k]) for k in ('TIT2', 'TPE1', 'TCON') if k in t},"
        " 'v1': {k: str(v1[k]) for k in ('TIT2', 'TPE1') if k in v1},"
        " 'v1genre': v1['TCON'].genres if 'TCON' in v1 else []}))\" '" +
        p.string() + "'");
    auto j = json::parse(read, nullptr, false);
    ASSERT_TRUE(j.is_object()) << read;
    EXPECT_EQ(j["version"], json::array({2, 3, 0})) << read;
    EXPECT_EQ(j["v2"], (json{{"TIT2", "New"}, {"TPE1", "Band"}, {"TCON", "Jazz"}})) << read;
    EXPECT_EQ(j["v1"], (json{{"TIT2", "New"}, {"TPE1", "Band"}})) << read;
    EXPECT_EQ(j["v1genre"], json::array({"Jazz"})) << read;
}

}  // namespace
}  // namespace mavelin::integrations
