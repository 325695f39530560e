// Tag writing, the change log and its undo, and renaming, on files ffmpeg makes; the tags
// are read back by ffprobe, a reader that is not ours.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "app_config/export_target.hpp"
#include "audio/tag_write_copy.hpp"
#include "audio/waveform.hpp"
#include "core/file_succession.hpp"
#include "core/os_error.hpp"
#include "integrations/featured_artists.hpp"
#include "integrations/tag_probe.hpp"
#include "integrations/metadata_edits.hpp"
#include "integrations/tag_writer.hpp"
#include "integrations/track_rename.hpp"
#include "library/audio_extensions.hpp"
#include "library/library_database.hpp"
#include "library/library_handle.hpp"
#include "library/track_file.hpp"
#include "ml/feature_store.hpp"
#include "platform/folders.hpp"
#include "relocate/moved_tracks.hpp"
#include "settings/db_dir.hpp"
#include "settings/settings_database.hpp"
#include "stats/analysis_tables.hpp"
#include "stats/metadata_changes.hpp"
#include "stats/stats_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait_until.hpp"

namespace mavelin::integrations {
namespace {

namespace fs = std::filesystem;
using mavelin::test::invoke;
using mavelin::test::TempDir;
using mavelin::test::TestApp;
using namespace mavelin::stats::test;
using mavelin::test::probe_tags;
using mavelin::test::said_in_child;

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
        app.state().manage(
            std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir.path() / "program-data")));
        // As at start-up: what is kept under a path follows the store's moves of it.
        relocate::follow_store_moves(app, *db);
    }
    fs::path make(const std::string& name, const std::string& extra = "") {
        fs::path p = dir.path() / name;
        EXPECT_TRUE(test::make_with_ffmpeg(p, {}, extra)) << name;
        return p;
    }
    // A file the statistics know, as every track that was ever played.
    fs::path make_known(const std::string& name, const std::string& extra = "") {
        fs::path p = make(name, extra);
        exec(*db, "INSERT INTO track_stats (path) VALUES (" + sqlite::quote_literal(p.string()) + ")");
        return p;
    }
};

// Similarity finds a renamed track under its new name at once, and under the old one again
// after the undo: the feature vectors in memory follow the file as its stored row does.
TEST(TrackRename, TheFeaturesInMemoryFollowARenameAndItsUndo) {
    Store s;
    auto features = std::make_shared<ml::SharedFeatureStore>();
    s.app.state().manage(features);
    const fs::path p = s.make_known("song.mp3");
    stats::save_track_features(*s.db, p.string(),
                               {.version = 1, .bpm = 100, .chroma = json(std::vector<double>(12, 0.5)).dump(),
                                .mfcc = json(std::vector<double>(13, 1.0)).dump()});
    ASSERT_TRUE(ml::rebuild_shared_feature_store(*features, *s.db).ok());
    auto in_memory = [&](const fs::path& q) {
        return features->read([&](const ml::FeatureStore& f) { return !f.find(q.string()).empty(); });
    };
    const fs::path renamed = s.dir.path() / "renamed.mp3";
    auto r = invoke(s.app, "rename_track_to", json{{"path", p.string()}, {"newStem", "renamed"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(in_memory(renamed));
    EXPECT_FALSE(in_memory(p));

    const auto changes = stats::get_recent_metadata_changes(*s.db, 1);
    ASSERT_EQ(changes.size(), 1u);
    ASSERT_EQ(changes[0].op, "rename");
    auto undone = invoke(s.app, "undo_metadata_change", json{{"id", changes[0].id}});
    ASSERT_TRUE(undone.ok) << undone.text;
    EXPECT_TRUE(in_memory(p));
    EXPECT_FALSE(in_memory(renamed));
}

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

// A tag save or a rename leaves the sound as it was: the seek bar's outline of the file
// before it is the new version's too, and a long recording is not decoded again for a new
// title or name. The cached outline is set apart here, so that one worked out again would show.
TEST(TagWriting, ATagSaveOrARenameKeepsTheTracksWaveformWithoutDecodingItAgain) {
    Store s;
    test::EnvGuard data_home("XDG_DATA_HOME", (s.dir.path() / "data").c_str());
    const fs::path cache = s.dir.path() / "data" / "com.mavelin.v9" / "waveforms";
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path&)> change;  // answers where the track is then
    } cases[] = {
        {"w.flac",
         [&](const fs::path& p) {
             auto r = invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"title", "Neu"}});
             EXPECT_TRUE(r.ok) << r.text;
             return p;
         }},
        {"w.mp3",
         [&](const fs::path& p) {
             auto r = invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"title", "Neu"}});
             EXPECT_TRUE(r.ok) << r.text;
             return p;
         }},
        {"r.mp3",
         [&](const fs::path& p) {
             auto r = invoke(s.app, "rename_track_to", json{{"path", p.string()}, {"newStem", "renamed"}});
             EXPECT_TRUE(r.ok) << r.text;
             return p.parent_path() / "renamed.mp3";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = s.make_known(c.name);
        auto first = invoke(s.app, "get_waveform", json{{"path", p.string()}});
        ASSERT_TRUE(first.ok) << first.text;
        const auto before = audio::waveform_cache_name(p.string());
        ASSERT_TRUE(before);
        ASSERT_TRUE(fs::exists(cache / *before));
        // An outline a track could have (its loudest sixtieth first) that its own is not.
        std::string marked(60, static_cast<char>(200));
        marked[0] = static_cast<char>(255);
        {
            std::ofstream out(cache / *before, std::ios::binary | std::ios::trunc);
            out << marked;
        }

        const fs::path now = c.change(p);
        ASSERT_NE(audio::waveform_cache_name(now.string()), before) << "the change left the file's version as it was";
        auto again = invoke(s.app, "get_waveform", json{{"path", now.string()}});
        ASSERT_TRUE(again.ok) << again.text;
        ASSERT_EQ(again.value().size(), 60u);
        for (std::size_t i = 0; i < marked.size(); ++i)
            EXPECT_FLOAT_EQ(again.value()[i].get<float>(), static_cast<unsigned char>(marked[i]) / 255.0f);
        EXPECT_TRUE(fs::exists(cache / *before)) << "the old version's outline stays";
    }
}

// A track the library holds through a link to a file elsewhere (another disk, a shared
// folder): the tags go into the file the link leads to, and the link stays a link.
TEST(TagWriting, ALinkedTrackIsWrittenWhereItsLinkLeads) {
    Store s;
    fs::create_directories(s.dir / "disk");
    fs::path target = s.make("disk/real.flac");
    fs::create_directories(s.dir / "music");
    const fs::path link = s.dir / "music" / "linked.flac";
    fs::create_symlink(target, link);

    auto r = invoke(s.app, "write_track_metadata", json{{"path", link.string()}, {"title", "Through the link"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), target);
    EXPECT_EQ(probe_tags(target).value("title", ""), "Through the link");
    for (const auto& folder : {s.dir / "music", s.dir / "disk"})
        for (auto& e : fs::directory_iterator(folder))
            EXPECT_EQ(e.path().filename().string().find(".tagwrite-"), std::string::npos) << e.path();
}

// An MP3 with an ID3v1 tag beside its ID3v2 one, its text in the Windows code page: a tag
// write saves the ID3v1 tag too, and must give back the bytes it read.
TEST(TagWriting, AnId3v1TagInTheWindowsCodePageKeepsItsCharacters) {
    Store s;
    fs::path p = s.make("v1.mp3", "-write_xing 0");
    const std::string title = "Don\x92t \x96 \x80" "5";
    {
        std::ofstream out(p, std::ios::binary | std::ios::app);
        out << test::id3v1_tag({.title = title, .artist = "Art", .album = "Alb", .year = "1999", .track = 1});
    }
    auto r = invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"album", "New album"}});
    ASSERT_TRUE(r.ok) << r.text;
    const std::string all = bytes(p);
    ASSERT_GE(all.size(), 128u);
    const std::string tag = all.substr(all.size() - 128);
    ASSERT_EQ(tag.substr(0, 3), "TAG");
    EXPECT_EQ(tag.substr(3, title.size()), title);
    EXPECT_EQ(tag.substr(63, 9), "New album");
}

// Copies a killed write left behind go when the file is next written; a copy another
// writer still holds, and the copies of other files, stay.
TEST(TagWriting, AWriteRemovesTheFilesLeftOverCopies) {
    Store s;
    fs::path p = s.make("s075.m4a");
    const fs::path stale[] = {s.dir / ".s075.m4a.tagwrite-3141592", s.dir / ".s075.m4a.tagwrite-2718281"};
    const fs::path kept[] = {s.dir / ".s076.m4a.tagwrite-1", s.dir / ".s075.m4a.notes"};
    for (const auto& c : stale) test::write_file(c, "half a file");
    for (const auto& c : kept) test::write_file(c, "other");
    const fs::path busy = s.dir / ".s075.m4a.tagwrite-42";
    test::write_file(busy, "being written");
    const int fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    auto r = invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"title", "T"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(probe_tags(p).value("title", ""), "T");
    for (const auto& c : stale) EXPECT_FALSE(fs::exists(c)) << c;
    for (const auto& c : kept) EXPECT_TRUE(fs::exists(c)) << c;
    EXPECT_TRUE(fs::exists(busy));
    ::close(fd);
}

// A name near the longest a folder entry may have (in Japanese 84 characters are 252
// bytes) leaves no room for the copy's marks around it: the copy takes a shortened name,
// and the clean-up finds the copies under that one.
TEST(TagWriting, AFileWithANameNearTheLongestAllowedTakesNewTags) {
    Store s;
    std::string stem;
    for (int i = 0; i < 83; ++i) stem += "\xe6\x9b\xb2";  // 曲
    const std::string name = stem + ".flac";
    ASSERT_EQ(name.size(), 254u);
    fs::path p = s.make(name);
    const fs::path stale = s.dir / (audio::tag_write_copy_prefix(name) + "3141592");
    ASSERT_LE(stale.filename().string().size(), 255u);
    test::write_file(stale, "half a file");

    auto r = invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"title", "Lang"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(probe_tags(p).value("title", ""), "Lang");
    EXPECT_FALSE(fs::exists(stale));
    for (auto& e : fs::directory_iterator(s.dir.path()))
        EXPECT_EQ(e.path().filename().string().find(".tagwrite-"), std::string::npos) << e.path();
}

// The writer's own copy is locked from its first moment: a clean-up that runs while the
// write is under way (a scan of the folder) leaves it alone.
TEST(TagWriting, ACopyInUseIsNeverTakenForALeftOver) {
    TempDir dir;
    const fs::path track = dir / "t.flac";
    test::write_file(track, "x");
    audio::TagWriteCopy copy(track, 0640);
    EXPECT_TRUE(audio::is_tag_write_copy_name(copy.path().filename().string())) << copy.path();
    EXPECT_EQ(fs::status(copy.path()).permissions() & fs::perms::all, fs::perms(0640));
    audio::remove_stale_tag_write_copies_of(track);
    audio::remove_stale_tag_write_copy(copy.path());
    EXPECT_TRUE(fs::exists(copy.path()));
}

// The tag dialog edits files of the playlist that neither the library nor the statistics
// hold yet: their change is undone like a track's, while the same change of a file in
// neither the stores nor the saved playlist is refused.
TEST(TagWriting, AChangeOfAPlaylistFileIsUndoneAndOfAStrangerRefused) {
    Store s;
    const fs::path listed = s.make("listed.flac");
    const fs::path stranger = s.make("stranger.flac");
    fs::create_directories(s.dir.path() / "program-data");
    test::write_file(s.dir.path() / "program-data" / "playlist.json",
                     json{{"version", 4}, {"tracks", json::array({json{{"path", listed.string()}, {"title", "L"}}})}}.dump());
    for (const auto& [path, undone] : {std::pair{listed, true}, std::pair{stranger, false}}) {
        SCOPED_TRACE(path.string());
        ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", path.string()}, {"title", "New"}}).ok);
        const auto id = count(*s.db, "SELECT MAX(id) FROM metadata_changes");
        const auto u = invoke(s.app, "undo_metadata_change", json{{"id", id}});
        EXPECT_EQ(u.ok, undone) << u.text;
        EXPECT_EQ(probe_tags(path).contains("title"), !undone);
    }
}

// The same dialog's rename button: a file of the saved playlist is renamed and renamed
// back (the front end saves the playlist under the new name in between), a stranger is not.
TEST(Renaming, AFileOfThePlaylistIsRenamedAndBackAndAStrangerRefused) {
    Store s;
    const fs::path listed = s.make("listed.flac");
    const fs::path stranger = s.make("stranger.flac");
    const fs::path playlist = s.dir.path() / "program-data" / "playlist.json";
    fs::create_directories(playlist.parent_path());
    auto save_playlist = [&](const std::string& path) {
        test::write_file(playlist, json{{"version", 4}, {"tracks", json::array({json{{"path", path}}})}}.dump());
    };
    save_playlist(listed.string());
    const std::string renamed = (s.dir.path() / "A - T.flac").string();
    auto r = invoke(s.app, "rename_track_file", json{{"path", listed.string()}, {"artist", "A"}, {"title", "T"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value(), renamed);
    EXPECT_TRUE(fs::exists(renamed));
    save_playlist(renamed);
    auto u = invoke(s.app, "undo_metadata_change", json{{"id", count(*s.db, "SELECT MAX(id) FROM metadata_changes")}});
    EXPECT_TRUE(u.ok) << u.text;
    EXPECT_TRUE(fs::exists(listed));
    EXPECT_FALSE(fs::exists(renamed));

    EXPECT_EQ(invoke(s.app, "rename_track_to", json{{"path", stranger.string()}, {"newStem", "s"}}).error(),
              not_a_track_refusal(stranger.string()));
    EXPECT_TRUE(fs::exists(stranger));
}

TEST(TagWriting, UndoRestoresTheFilesOwnTagsAndRemovesAddedOnes) {
    Store s;
    fs::path p = s.make("plain.flac");  // no title tag at all
    exec(*s.db, "INSERT INTO track_stats (path) VALUES (" + sqlite::quote_literal(p.string()) + ")");  // a known track
    ASSERT_TRUE(invoke(s.app, "write_track_metadata",
                       json{{"path", p.string()}, {"title", "New"}, {"genre", "Rock"}, {"releaseDate", "2001-02-03"}})
                    .ok);
    EXPECT_EQ(probe_tags(p).value("title", ""), "New");
    const auto old_value = text(*s.db, "SELECT old_value FROM metadata_changes");
    EXPECT_EQ(old_value,
              R"({"title":null,"artist":null,"album":null,"year":null,"track_number":null,"genre":null})");
    // The date sets the year the file shows: the write's year.
    EXPECT_EQ(text(*s.db, "SELECT new_value FROM metadata_changes"),
              R"({"title":"New","artist":null,"album":null,"year":2001,"track_number":null,"genre":"Rock"})");
    const auto id = count(*s.db, "SELECT id FROM metadata_changes");
    for (int round = 0; round < 2; ++round) {  // undoing twice succeeds both times
        auto u = invoke(s.app, "undo_metadata_change", json{{"id", id}});
        ASSERT_TRUE(u.ok) << u.text;
        auto t = probe_tags(p);
        EXPECT_FALSE(t.contains("title")) << t.dump();  // not the file name
        EXPECT_FALSE(t.contains("genre")) << t.dump();
        EXPECT_FALSE(t.contains("date")) << t.dump();  // the file had none
    }
    EXPECT_EQ(count(*s.db, "SELECT undone FROM metadata_changes"), 1);
    // The statistics name the track as the file does again: by its file name.
    EXPECT_EQ(text(*s.db, "SELECT title FROM track_stats"), "plain");
    EXPECT_EQ(invoke(s.app, "undo_metadata_change", json{{"id", 999}}).error(), "Änderung nicht gefunden");
    exec(*s.db, "INSERT INTO metadata_changes (ts, op, path, old_value, new_value) VALUES (0, 'tag', '" + p.string() +
                    "', '', '')");
    EXPECT_EQ(invoke(s.app, "undo_metadata_change", json{{"id", id + 1}}).error().rfind("Snapshot defekt: ", 0), 0u);
    exec(*s.db, "INSERT INTO metadata_changes (ts, op, path, old_value, new_value) VALUES (0, 'x', 'p', '', '')");
    EXPECT_EQ(invoke(s.app, "undo_metadata_change", json{{"id", id + 2}}).error(),
              "Diese Änderung lässt sich (noch) nicht rückgängig machen");
}

// An artist and album the write added and the undo took out again are gone from the
// statistics too, which the statistics panel and the exports name the track by; a name
// the file had comes back.
TEST(TagWriting, UndoTakesTheNamesItRemovesOutOfTheStatistics) {
    Store s;
    const fs::path p = s.make_known("names.flac", "-metadata album=Record");
    ASSERT_TRUE(invoke(s.app, "write_track_metadata",
                       json{{"path", p.string()}, {"artist", "Band"}, {"album", "Other record"}})
                    .ok);
    EXPECT_EQ(text(*s.db, "SELECT artist || '|' || album FROM track_stats"), "Band|Other record");
    ASSERT_TRUE(invoke(s.app, "undo_metadata_change", json{{"id", count(*s.db, "SELECT MAX(id) FROM metadata_changes")}})
                    .ok);
    EXPECT_FALSE(probe_tags(p).contains("artist"));
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM track_stats WHERE artist IS NULL AND album = 'Record'"), 1);
}

// The user's save of a title and a genre and, after it, another write of the genre: the
// database panel still offers the save's undo. Taken back first, the save's genre would
// wipe the later one, and undoing the later write afterwards would bring the save's back.
TEST(TagWriting, AnEditThatALaterWriteOfTheFileFollowedIsUndoneOnlyAfterIt) {
    Store s;
    const fs::path p = s.make_known("song.flac", "-metadata title=Old -metadata genre=Pop");
    const fs::path other = s.make_known("other.flac");
    ASSERT_TRUE(
        invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"title", "Mine"}, {"genre", "Jazz"}}).ok);
    const auto save = count(*s.db, "SELECT MAX(id) FROM metadata_changes");
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"genre", "Rock"}, {"year", 1999}}).ok);
    const auto lookup = count(*s.db, "SELECT MAX(id) FROM metadata_changes");
    // A write of another file is no reason to wait.
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", other.string()}, {"title", "Else"}}).ok);

    EXPECT_EQ(invoke(s.app, "undo_metadata_change", json{{"id", save}}).error(), kChangedSinceText);
    auto t = probe_tags(p);
    EXPECT_EQ(t.value("title", "") + "|" + t.value("genre", ""), "Mine|Rock") << t.dump();
    EXPECT_EQ(count(*s.db, "SELECT undone FROM metadata_changes WHERE id = " + std::to_string(save)), 0);

    // Newest first, both go back, and the file is as it was before either.
    ASSERT_TRUE(invoke(s.app, "undo_metadata_change", json{{"id", lookup}}).ok);
    EXPECT_EQ(probe_tags(p).value("genre", ""), "Jazz");
    ASSERT_TRUE(invoke(s.app, "undo_metadata_change", json{{"id", save}}).ok);
    t = probe_tags(p);
    EXPECT_EQ(t.value("title", "") + "|" + t.value("genre", ""), "Old|Pop") << t.dump();
    EXPECT_FALSE(t.contains("date")) << t.dump();
}

// The user retitles the playing track, and its online lookup writes the genre and year a
// moment later: the toast's undo of the title goes through, without taking the lookup's
// fields along, and the lookup's own undo after it leaves the title as the user took it back.
TEST(TagWriting, AnEditIsUndoneBeforeALaterWriteOfOtherFields) {
    Store s;
    const fs::path p = s.make_known("playing.flac", "-metadata title=Old -metadata genre=Pop");
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"title", "Mine"}}).ok);
    const auto save = count(*s.db, "SELECT MAX(id) FROM metadata_changes");
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"genre", "Rock"}, {"year", 1999}}).ok);
    const auto lookup = count(*s.db, "SELECT MAX(id) FROM metadata_changes");

    auto u = invoke(s.app, "undo_metadata_change", json{{"id", save}});
    ASSERT_TRUE(u.ok) << u.text;
    auto t = probe_tags(p);
    EXPECT_EQ(t.value("title", "") + "|" + t.value("genre", "") + "|" + t.value("date", ""), "Old|Rock|1999") << t.dump();
    EXPECT_EQ(text(*s.db, "SELECT title FROM track_stats"), "Old");

    ASSERT_TRUE(invoke(s.app, "undo_metadata_change", json{{"id", lookup}}).ok);
    t = probe_tags(p);
    EXPECT_EQ(t.value("title", "") + "|" + t.value("genre", ""), "Old|Pop") << t.dump();
    EXPECT_FALSE(t.contains("date")) << t.dump();

    // A later write that set none of the six fields may have written a release date, whose
    // year shows: the undo of a year waits for it.
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"year", 2001}}).ok);
    const auto year = count(*s.db, "SELECT MAX(id) FROM metadata_changes");
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"releaseDate", "2002-03-04"}}).ok);
    EXPECT_EQ(invoke(s.app, "undo_metadata_change", json{{"id", year}}).error(), kChangedSinceText);
}

// The user retitles a track in the dialog (which sends every field), then fixes its genre
// and adds a year in another tagger; later the dialog's title edit is undone. The undo
// takes back the title only: the other tagger's genre and year are newer than the edit,
// and the genre was not even part of it.
TEST(TagWriting, UndoLeavesWhatAnotherProgramChangedSinceTheWrite) {
    Store s;
    const fs::path p = s.make_known("retagged.flac", "-metadata title=Old -metadata genre=Pop");
    ASSERT_TRUE(invoke(s.app, "write_track_metadata",
                       json{{"path", p.string()}, {"title", "Mine"}, {"genre", "Pop"}, {"album", "Added"}})
                    .ok);
    // Another tagger, not ours: mutagen.
    test::run("/usr/bin/python3 -c \"import sys,mutagen; f=mutagen.File(sys.argv[1]); f['genre']=['Jazz']; "
              "f['album']=['Theirs']; f['date']=['2003']; f.save()\" '" + p.string() + "'");
    ASSERT_EQ(probe_tags(p).value("genre", ""), "Jazz");
    auto u = invoke(s.app, "undo_metadata_change", json{{"id", count(*s.db, "SELECT MAX(id) FROM metadata_changes")}});
    ASSERT_TRUE(u.ok) << u.text;
    const auto t = probe_tags(p);
    EXPECT_EQ(t.value("title", ""), "Old") << t.dump();
    EXPECT_EQ(t.value("genre", ""), "Jazz") << t.dump();
    // The album the edit added was changed since: it is theirs now, not the edit's to remove.
    EXPECT_EQ(t.value("album", ""), "Theirs") << t.dump();
    EXPECT_EQ(t.value("date", ""), "2003") << t.dump();
    EXPECT_EQ(text(*s.db, "SELECT title FROM track_stats"), "Old");

    // A field the write emptied, still empty, is the write's: its value comes back.
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"genre", ""}}).ok);
    ASSERT_FALSE(probe_tags(p).contains("genre"));
    ASSERT_TRUE(
        invoke(s.app, "undo_metadata_change", json{{"id", count(*s.db, "SELECT MAX(id) FROM metadata_changes")}}).ok);
    EXPECT_EQ(probe_tags(p).value("genre", ""), "Jazz");

    // An MP3 shows a genre given as a number by its name: "17" reads "Rock", and is still
    // the write's own value to take back.
    const fs::path mp3 = s.make_known("numbered.mp3", "-metadata genre=Pop");
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", mp3.string()}, {"genre", "17"}}).ok);
    ASSERT_EQ(probe_tags(mp3).value("genre", ""), "Rock");
    ASSERT_TRUE(
        invoke(s.app, "undo_metadata_change", json{{"id", count(*s.db, "SELECT MAX(id) FROM metadata_changes")}}).ok);
    EXPECT_EQ(probe_tags(mp3).value("genre", ""), "Pop");
}


// The user retitles a track with its artist and album; another tagger then gives it a title
// of its own and takes its album out; the edit is undone. The file then names the track by
// that tagger's title, the old artist and no album, and so must the statistics, which the
// history and the exports name it by: they kept the undone title and album.
TEST(TagWriting, AfterAnUndoTheStatisticsNameTheTrackAsItsFileDoes) {
    Store s;
    const fs::path p = s.make_known("song.flac", "-metadata title=Old -metadata artist=Band -metadata album=Record");
    exec(*s.db, "UPDATE track_stats SET title = 'Old', artist = 'Band', album = 'Record'");
    ASSERT_TRUE(invoke(s.app, "write_track_metadata",
                       json{{"path", p.string()}, {"title", "Mine"}, {"artist", "Other band"}, {"album", "Mine too"}})
                    .ok);
    test::run("/usr/bin/python3 -c \"import sys,mutagen; f=mutagen.File(sys.argv[1]); f['title']=['Theirs']; "
              "del f['album']; f.save()\" '" + p.string() + "'");
    auto u = invoke(s.app, "undo_metadata_change", json{{"id", count(*s.db, "SELECT MAX(id) FROM metadata_changes")}});
    ASSERT_TRUE(u.ok) << u.text;
    const auto t = probe_tags(p);
    ASSERT_EQ(t.value("title", "") + "|" + t.value("artist", ""), "Theirs|Band") << t.dump();
    ASSERT_FALSE(t.contains("album")) << t.dump();
    EXPECT_EQ(text(*s.db, "SELECT title || '|' || artist || '|' || IFNULL(album, '(none)') FROM track_stats"),
              "Theirs|Band|(none)");

    // A title taken out since goes by the file's name, as a play of the file records it.
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"title", "Again"}}).ok);
    test::run("/usr/bin/python3 -c \"import sys,mutagen; f=mutagen.File(sys.argv[1]); del f['title']; f.save()\" '" +
              p.string() + "'");
    ASSERT_TRUE(
        invoke(s.app, "undo_metadata_change", json{{"id", count(*s.db, "SELECT MAX(id) FROM metadata_changes")}}).ok);
    EXPECT_EQ(text(*s.db, "SELECT title || '|' || artist FROM track_stats"), "song|Band");
}
// The assistant's release dates written into tracks, with the year column left out or
// naming another year than the date: the date is what the file shows its year by, and the
// undo must give back the file's own date. It said the change was undone while the new
// date, and the year the dialog shows by it, stayed.
TEST(TagWriting, UndoOfAReleaseDateGivesBackTheFilesOwnDate) {
    Store s;
    struct Case {
        const char* name;
        const char* own;  // the file's date before; empty for none
        std::optional<std::uint32_t> year;
        const char* date;
    };
    const Case cases[] = {
        {"date-only.flac", "1999", std::nullopt, "2005-06-07"},
        {"date-only.mp3", "", std::nullopt, "2005-06"},
        {"both.flac", "2010-01-02", 2000, "1999-05-12"},
        {"both.m4a", "2010", 2005, "2005-06-07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = s.make_known(c.name, *c.own ? std::string("-metadata date=") + c.own : "");
        json args{{"path", p.string()}, {"album", "Assistant's"}, {"releaseDate", c.date}};
        if (c.year) args["year"] = *c.year;
        ASSERT_TRUE(invoke(s.app, "write_track_metadata", args).ok);
        ASSERT_EQ(probe_tags(p).value("date", ""), c.date);
        auto u = invoke(s.app, "undo_metadata_change", json{{"id", count(*s.db, "SELECT MAX(id) FROM metadata_changes")}});
        ASSERT_TRUE(u.ok) << u.text;
        const auto t = probe_tags(p);
        EXPECT_EQ(t.value("date", ""), c.own) << t.dump();
        EXPECT_FALSE(t.contains("album")) << t.dump();
    }
}

// A tagger's file: a full release date, the track's place among the album's, two artists.
// The dialog shows the year, the number and the first artist; an edit of all three and
// its undo must give back the items as they were, not what the fields showed of them.
TEST(TagWriting, UndoGivesBackTheWholeDateTrackNumberAndEveryArtist) {
    Store s;
    const fs::path p = s.make_known("tagged.flac", "-metadata date=1999-05-12 -metadata track=3/12 -metadata title=T");
    const std::string py = "/usr/bin/python3 -c \"import sys\nfrom mutagen.flac import FLAC\n"
                           "f = FLAC(sys.argv[1]); f['artist'] = ['A', 'B']; f.save()\" '" + p.string() + "'";
    ASSERT_EQ(std::system(py.c_str()), 0);
    ASSERT_TRUE(invoke(s.app, "write_track_metadata",
                       json{{"path", p.string()}, {"artist", "X"}, {"year", 2000}, {"trackNumber", 4}})
                    .ok);
    auto t = probe_tags(p);
    ASSERT_EQ(t.value("artist", "") + "|" + t.value("date", ""), "X|2000") << t.dump();
    ASSERT_TRUE(invoke(s.app, "undo_metadata_change", json{{"id", count(*s.db, "SELECT MAX(id) FROM metadata_changes")}})
                    .ok);
    t = probe_tags(p);
    EXPECT_EQ(t.value("artist", ""), "A;B") << t.dump();
    EXPECT_EQ(t.value("date", ""), "1999-05-12") << t.dump();
    EXPECT_EQ(t.value("track", ""), "3/12") << t.dump();
    EXPECT_EQ(t.value("title", ""), "T") << t.dump();
    // What the fields show is logged as before; the rest beside it.
    EXPECT_EQ(text(*s.db, "SELECT old_value FROM metadata_changes"),
              R"({"title":"T","artist":"A","album":null,"year":1999,"track_number":3,"genre":null,)"
              R"("items":{"ARTIST":["A","B"],"DATE":["1999-05-12"],"TRACKNUMBER":["3/12"]}})");
}

// The text of a WAV file's INFO item `id` ("ICRD"), read from the bytes: ffprobe shows the
// ID3 chunk beside it.
std::string info_item(const fs::path& wav, const std::string& id) {
    const std::string b = bytes(wav);
    const auto at = b.find("INFO");
    for (std::size_t pos = at == std::string::npos ? b.size() : at + 4; pos + 8 <= b.size();) {
        const auto size = static_cast<std::size_t>(static_cast<unsigned char>(b[pos + 4])) |
                          static_cast<std::size_t>(static_cast<unsigned char>(b[pos + 5])) << 8;
        if (b.compare(pos, 4, id) == 0) return std::string(b.c_str() + pos + 8);  // NUL-ended
        if (b.compare(pos, 4, "data") == 0) break;
        pos += 8 + size + (size & 1);
    }
    return "";
}

// A WAV file names its track in the INFO list, which many readers take before the ID3
// chunk a write adds: the undo of a new year and track number gave both back "1999" for
// its "1999-05-12" and "3" for its "3/12".
TEST(TagWriting, UndoGivesAWavFilesInfoListItsWholeDateAndTrackNumber) {
    Store s;
    const fs::path p = s.make_known("recording.wav", "-metadata title=T -metadata date=1999-05-12 -metadata track=3/12");
    ASSERT_EQ(info_item(p, "ICRD") + "|" + info_item(p, "IPRT"), "1999-05-12|3/12");
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"year", 2001}, {"trackNumber", 5}}).ok);
    ASSERT_EQ(info_item(p, "ICRD"), "2001");
    ASSERT_TRUE(invoke(s.app, "undo_metadata_change", json{{"id", count(*s.db, "SELECT MAX(id) FROM metadata_changes")}})
                    .ok);
    EXPECT_EQ(info_item(p, "ICRD") + "|" + info_item(p, "IPRT") + "|" + info_item(p, "INAM"), "1999-05-12|3/12|T");
    const auto t = probe_tags(p);
    EXPECT_EQ(t.value("date", "") + "|" + t.value("track", ""), "1999-05-12|3/12") << t.dump();
}

TEST(TagWriting, SnapshotReadFormAcceptsObjectsAndArraysOnly) {
    EXPECT_EQ(parse_snapshot(R"({"year":1999,"title":"A","extra":1})").title, "A");
    EXPECT_EQ(parse_snapshot(R"(["A",null,null,7,null,null])").year, 7u);
    EXPECT_EQ(parse_snapshot(R"({"items":{"DATE":["1999-05-12"],"ARTIST":["A","B"]}})").items,
              (TagItems{{"ARTIST", {"A", "B"}}, {"DATE", {"1999-05-12"}}}));
    // Items an undo could not put back as read are left out, whole, and the fields still count.
    for (const char* odd : {R"({"title":"A","items":{"DATE":"1999"}})", R"({"title":"A","items":{"LYRICS":["x"]}})",
                            R"({"title":"A","items":{"DATE":["1999"],"ARTIST":[1]}})", R"({"title":"A","items":[]})",
                            R"({"title":"A","items":{"ARTIST":[]}})"}) {
        const TagSnapshot read = parse_snapshot(odd);
        EXPECT_TRUE(read.items.empty()) << odd;
        EXPECT_EQ(read.title, "A") << odd;
    }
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
    fs::path p = s.make_known("old.mp3");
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

// The user renamed one track and retagged another, then moved both away in the file
// manager: the undo says the file is not there, not that it is no audio file of the
// library, which sent the user looking for a fault in the library instead.
TEST(Renaming, UndoOfAChangeToAFileGoneSinceSaysItCannotBeFound) {
    Store s;
    const fs::path renamed_one = s.make_known("one.mp3");
    const fs::path tagged = s.make_known("two.flac");
    auto r = invoke(s.app, "rename_track_to", json{{"path", renamed_one.string()}, {"newStem", "One"}});
    ASSERT_TRUE(r.ok) << r.text;
    const auto rename = count(*s.db, "SELECT MAX(id) FROM metadata_changes");
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", tagged.string()}, {"title", "Two"}}).ok);
    const auto tag = count(*s.db, "SELECT MAX(id) FROM metadata_changes");
    fs::create_directories(s.dir.path() / "away");
    fs::rename(r.value(), s.dir.path() / "away" / "One.mp3");
    fs::rename(tagged, s.dir.path() / "away" / "two.flac");

    EXPECT_EQ(invoke(s.app, "undo_metadata_change", json{{"id", rename}}).error(),
              "Zurück-Umbenennen fehlgeschlagen: " + os_error_text(ENOENT));
    const auto u = invoke(s.app, "undo_metadata_change", json{{"id", tag}});
    EXPECT_EQ(u.error().rfind("Failed to open file: ", 0), 0u) << u.text;
    EXPECT_FALSE(fs::exists(renamed_one));
    EXPECT_FALSE(fs::exists(tagged));
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM metadata_changes WHERE undone = 0"), 2);
}

// An entry follows its file (its path moves with every later rename); the name it was
// renamed to may meanwhile belong to another track. Undoing the older entry then must not
// take that other file, nor its statistics, to the old name.
TEST(Renaming, UndoOfAnOlderRenameNeverTakesTheFileNowUnderItsName) {
    Store s;
    const fs::path x = s.make_known("x.mp3");
    const fs::path w = s.make_known("w.mp3");
    std::ofstream(w, std::ios::app) << "w's own bytes";
    const std::string x_bytes = bytes(x), w_bytes = bytes(w);
    exec(*s.db, "UPDATE track_stats SET play_count = 7 WHERE path = " + sqlite::quote_literal(w.string()));
    const std::string y = (s.dir.path() / "y.mp3").string(), z = (s.dir.path() / "z.mp3").string();
    auto rename = [&](const std::string& from, const char* stem) {
        auto r = invoke(s.app, "rename_track_to", json{{"path", from}, {"newStem", stem}});
        EXPECT_TRUE(r.ok) << r.text;
        return count(*s.db, "SELECT MAX(id) FROM metadata_changes");
    };
    const auto x_to_y = rename(x.string(), "y");
    const auto y_to_z = rename(y, "z");
    const auto w_to_y = rename(w.string(), "y");

    auto u = invoke(s.app, "undo_metadata_change", json{{"id", x_to_y}});
    EXPECT_EQ(u.error().rfind("Zurück-Umbenennen fehlgeschlagen: ", 0), 0u) << u.text;
    EXPECT_FALSE(fs::exists(x));
    EXPECT_TRUE(bytes(y) == w_bytes);
    EXPECT_TRUE(bytes(z) == x_bytes);
    EXPECT_EQ(count(*s.db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(y)), 7);
    EXPECT_EQ(count(*s.db, "SELECT undone FROM metadata_changes WHERE id = " + std::to_string(x_to_y)), 0);

    // Undone newest first, every entry finds its own file.
    for (auto id : {w_to_y, y_to_z, x_to_y}) {
        auto r = invoke(s.app, "undo_metadata_change", json{{"id", id}});
        EXPECT_TRUE(r.ok) << id << ": " << r.text;
    }
    EXPECT_TRUE(bytes(x) == x_bytes);
    EXPECT_TRUE(bytes(w) == w_bytes);
    EXPECT_EQ(count(*s.db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(w.string())), 7);
}

// A copy whose statistics were folded into another file's row (same recording) keeps its
// own change log: undoing its rename and its tag edit changes the copy, never the file
// that took its statistics. The log of a file that moved away follows it into the row of
// its new place.
TEST(Renaming, ChangesOfAMergedCopyAreUndoneOnTheCopyAndOfAMovedFileWhereItWent) {
    Store s;
    const fs::path original = s.make("original.flac", "-metadata title=Original -metadata genre=Jazz");
    const fs::path copy = s.make("copy.flac", "-metadata title=Old -metadata genre=Pop");
    const fs::path moved = s.make("moved.flac", "-metadata title=Before");
    const std::string renamed = (s.dir.path() / "Copy fixed.flac").string();
    const fs::path moved_to = s.dir.path() / "elsewhere" / "moved.flac";
    auto q = [](const fs::path& p) { return sqlite::quote_literal(p.string()); };
    exec(*s.db, "INSERT INTO track_stats (path, play_count, last_played, audio_hash) VALUES (" + q(original) +
                    ", 3, '2026-02-01', 'h_1'), (" + q(copy) + ", 1, '2025-01-01', 'h_1'), (" + q(moved) +
                    ", 2, '2025-01-01', 'h_2')");
    auto r = invoke(s.app, "rename_track_to", json{{"path", copy.string()}, {"newStem", "Copy fixed"}});
    ASSERT_TRUE(r.ok) << r.text;
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", renamed}, {"title", "Fixed"}, {"genre", "Rock"}}).ok);
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", moved.string()}, {"title", "After"}}).ok);
    fs::create_directories(moved_to.parent_path());
    fs::rename(moved, moved_to);  // by the user, outside the program; played there since
    exec(*s.db, "INSERT INTO track_stats (path, play_count, last_played, audio_hash) VALUES (" + q(moved_to) +
                    ", 1, '2026-03-01', 'h_2')");
    ASSERT_EQ(invoke(s.app, "merge_duplicate_tracks").text, "2");
    ASSERT_EQ(count(*s.db, "SELECT COUNT(*) FROM track_stats"), 2);
    // The copy stays a track of the user's (the library holds it; here the playlist does).
    fs::create_directories(s.dir.path() / "program-data");
    test::write_file(s.dir.path() / "program-data" / "playlist.json",
                     json{{"version", 4}, {"tracks", json::array({json{{"path", renamed}}})}}.dump());
    const std::string original_bytes = bytes(original);

    for (auto id : {3, 2, 1}) {  // newest first, as the front end undoes
        auto u = invoke(s.app, "undo_metadata_change", json{{"id", id}});
        EXPECT_TRUE(u.ok) << id << ": " << u.text;
    }
    EXPECT_TRUE(bytes(original) == original_bytes);
    EXPECT_EQ(probe_tags(original).value("title", ""), "Original");
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(renamed));
    EXPECT_EQ(probe_tags(copy).value("title", ""), "Old");
    EXPECT_EQ(probe_tags(copy).value("genre", ""), "Pop");
    EXPECT_EQ(probe_tags(moved_to).value("title", ""), "Before");
}

TEST(Renaming, OntoAnExistingFileIsRefusedAndBothStay) {
    Store s;
    fs::path a = s.make_known("a.mp3");
    fs::path b = s.dir.path() / "b.mp3";
    std::ofstream(b) << "other";
    const std::string a_bytes = bytes(a);
    EXPECT_EQ(invoke(s.app, "rename_track_to", json{{"path", a.string()}, {"newStem", "b"}}).error(),
              "Datei existiert bereits: b.mp3");
    EXPECT_EQ(bytes(a), a_bytes);
    EXPECT_EQ(bytes(b), "other");
}

// A store that refuses to move the statistics (a full disk) left the plays and the rating
// under the old name while the file went to the new one, and the rename was answered as
// done: the track started over at nothing. The file now keeps its name, and so does the undo's.
TEST(Renaming, AFileWhoseStatisticsCannotFollowKeepsItsName) {
    Store s;
    fs::path a = s.make_known("a.mp3");
    exec(*s.db, "UPDATE track_stats SET play_count = 7, rating = 4");
    auto r = invoke(s.app, "rename_track_to", json{{"path", a.string()}, {"newStem", "b"}});
    ASSERT_TRUE(r.ok) << r.text;
    const fs::path b = r.value().get<std::string>();
    const auto undo_id = count(*s.db, "SELECT MAX(id) FROM metadata_changes");
    exec(*s.db, "CREATE TRIGGER refuse BEFORE UPDATE OF path ON track_stats BEGIN SELECT RAISE(ABORT, 'disk full'); END");

    struct Case {
        const char* what;
        std::string command;
        json args;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"rename", "rename_track_to", json{{"path", b.string()}, {"newStem", "c"}}, "Umbenennen fehlgeschlagen: "},
        {"rename by tags", "rename_track_file", json{{"path", b.string()}, {"artist", "X"}, {"title", "Y"}},
         "Umbenennen fehlgeschlagen: "},
        {"undo", "undo_metadata_change", json{{"id", undo_id}}, "Zurück-Umbenennen fehlgeschlagen: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto answer = invoke(s.app, c.command, std::optional<json>(c.args));
        ASSERT_FALSE(answer.ok) << answer.text;
        EXPECT_EQ(answer.error().rfind(c.failure, 0), 0u) << answer.error();
        EXPECT_NE(answer.error().find("disk full"), std::string::npos) << answer.error();
        EXPECT_TRUE(fs::exists(b));
        for (const char* gone : {"a.mp3", "c.mp3", "X - Y.mp3"}) EXPECT_FALSE(fs::exists(s.dir.path() / gone)) << gone;
        EXPECT_EQ(count(*s.db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(b.string())), 7);
        EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM metadata_changes"), 1) << "nothing logged";
    }
}

// The new name's file is gone, but its ratings and plays are still kept under the name
// (moved or deleted outside the program, not yet found again): a rename onto it would wipe
// them, so it is refused. A row with nothing in it is no history and gives way.
TEST(Renaming, OntoTheKeptHistoryOfAGoneFileIsRefusedAndSoIsTheUndo) {
    struct Case {
        const char* what;
        int rating, plays;
        bool refused;
    };
    for (const Case c : {Case{"rated", 5, 0, true}, Case{"played", 0, 12, true}, Case{"empty row", 0, 0, false}}) {
        Store s;
        const fs::path copy = s.make_known("Song (1).mp3");
        const std::string gone = (s.dir.path() / "Song.mp3").string();
        exec(*s.db, "INSERT INTO track_stats (path, rating, play_count) VALUES (" + sqlite::quote_literal(gone) + ", " +
                        std::to_string(c.rating) + ", " + std::to_string(c.plays) + ")");
        auto r = invoke(s.app, "rename_track_to", json{{"path", copy.string()}, {"newStem", "Song"}});
        if (c.refused) {
            EXPECT_EQ(r.error(),
                      "Der Name gehört noch zu Bewertungen und Wiedergaben einer verschobenen oder gelöschten Datei: "
                      "Song.mp3")
                << c.what;
            EXPECT_TRUE(fs::exists(copy)) << c.what;
            EXPECT_EQ(count(*s.db, "SELECT rating + play_count FROM track_stats WHERE path = " +
                                       sqlite::quote_literal(gone)),
                      c.rating + c.plays)
                << c.what;
            EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM metadata_changes"), 0) << c.what;
        } else {
            EXPECT_EQ(r.value(), gone) << c.what;
        }
    }
    // The same for a rename back: a history kept under the old name since (the file's own,
    // left there by a move of the statistics that failed) is not wiped by the undo.
    Store s;
    const fs::path a = s.make_known("a.mp3");
    const std::string b = (s.dir.path() / "b.mp3").string();
    ASSERT_TRUE(invoke(s.app, "rename_track_to", json{{"path", a.string()}, {"newStem", "b"}}).ok);
    exec(*s.db, "INSERT INTO track_stats (path, play_count) VALUES (" + sqlite::quote_literal(a.string()) + ", 9)");
    auto u = invoke(s.app, "undo_metadata_change", json{{"id", count(*s.db, "SELECT MAX(id) FROM metadata_changes")}});
    EXPECT_EQ(u.error(),
              "Der Name gehört noch zu Bewertungen und Wiedergaben einer verschobenen oder gelöschten Datei: a.mp3");
    EXPECT_TRUE(fs::exists(b));
    EXPECT_EQ(count(*s.db, "SELECT play_count FROM track_stats WHERE path = " + sqlite::quote_literal(a.string())), 9);
}

// A file without a title tag is played, and so counted, under its file name: after a
// rename the statistics name it by the new one; a title of its own stays, even the old name.
TEST(Renaming, TheStatisticsNameAFileWithoutATitleTagByItsNewName) {
    Store s;
    const fs::path untagged = s.make("Song [www.site.com].mp3");
    const fs::path tagged = s.make("Tagged.mp3", "-metadata title=Tagged");
    for (const auto& p : {untagged, tagged})
        exec(*s.db, "INSERT INTO track_stats (path, title) VALUES (" + sqlite::quote_literal(p.string()) + ", " +
                        sqlite::quote_literal(p.stem().string()) + ")");
    ASSERT_TRUE(invoke(s.app, "rename_track_to", json{{"path", untagged.string()}, {"newStem", "Song"}}).ok);
    ASSERT_TRUE(invoke(s.app, "rename_track_to", json{{"path", tagged.string()}, {"newStem", "Renamed"}}).ok);
    EXPECT_EQ(text(*s.db, "SELECT group_concat(path || '=' || title, '|') FROM (SELECT * FROM track_stats ORDER BY path)"),
              (s.dir.path() / "Renamed.mp3").string() + "=Tagged|" + (s.dir.path() / "Song.mp3").string() + "=Song");
}

// The user corrects a guest's name in a file name: the featured artists list the track
// under the name it now credits, not the one it credited when the index was built, and
// the undo brings the old credit back. An index never built stays unbuilt.
TEST(Renaming, TheFeaturedArtistsFollowTheGuestsOfTheNewName) {
    Store s;
    const fs::path song = s.make_known("A - Song (feat. Rihana).mp3");
    s.make_known("B - Other (feat. Xa).mp3");
    auto r = invoke(s.app, "rename_track_to", json{{"path", song.string()}, {"newStem", "A - Song (feat. Yb)"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM track_featured_artists"), 0);
    r = invoke(s.app, "rename_track_to", json{{"path", r.value()}, {"newStem", "A - Song (feat. Rihana)"}});
    ASSERT_TRUE(r.ok) << r.text;
    ASSERT_EQ(rebuild_featured_artists(*s.db), 2u);

    const std::string fixed = (s.dir.path() / "A - Song (feat. Rihanna & Drake).mp3").string();
    r = invoke(s.app, "rename_track_to", json{{"path", song.string()}, {"newStem", "A - Song (feat. Rihanna & Drake)"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(paths_featuring(*s.db, "Rihana").empty());
    EXPECT_EQ(paths_featuring(*s.db, "Rihanna"), std::vector<std::string>{fixed});
    EXPECT_EQ(paths_featuring(*s.db, "Drake"), std::vector<std::string>{fixed});

    r = invoke(s.app, "rename_track_file", json{{"path", fixed}, {"artist", "A"}, {"title", "Song"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(text(*s.db, "SELECT group_concat(featured) FROM track_featured_artists"), "Xa");

    const auto id = count(*s.db, "SELECT MAX(id) FROM metadata_changes");
    ASSERT_TRUE(invoke(s.app, "undo_metadata_change", json{{"id", id}}).ok);
    EXPECT_EQ(paths_featuring(*s.db, "rihanna"), std::vector<std::string>{fixed});
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM track_featured_artists"), 3);
    // A guest band the store knows stays one name, as the rebuild keeps it.
    exec(*s.db, "INSERT INTO track_stats (path, artist) VALUES ('/m/Boxer.mp3', 'Simon & Garfunkel')");
    r = invoke(s.app, "rename_track_to", json{{"path", fixed}, {"newStem", "A - Song (feat. Simon & Garfunkel)"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(paths_featuring(*s.db, "Simon & Garfunkel"), std::vector<std::string>{r.value()});
}

// The lyrics panel finds a track's ".lrc" by the track's name: the file goes with every
// rename and its undo, and never onto a lyrics file the new name already has.
TEST(Renaming, TheLyricsBesideTheTrackGoWithItAndBack) {
    Store s;
    fs::path p = s.make_known("Song [www.site.com].mp3");
    std::ofstream(s.dir.path() / "Song [www.site.com].lrc") << "[00:01.00]la";
    auto r = invoke(s.app, "rename_track_to", json{{"path", p.string()}, {"newStem", "Song"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(bytes(s.dir.path() / "Song.lrc"), "[00:01.00]la");
    EXPECT_FALSE(fs::exists(s.dir.path() / "Song [www.site.com].lrc"));

    const auto id = count(*s.db, "SELECT MAX(id) FROM metadata_changes");
    ASSERT_TRUE(invoke(s.app, "undo_metadata_change", json{{"id", id}}).ok);
    EXPECT_EQ(bytes(s.dir.path() / "Song [www.site.com].lrc"), "[00:01.00]la");
    EXPECT_FALSE(fs::exists(s.dir.path() / "Song.lrc"));

    std::ofstream(s.dir.path() / "A - T.lrc") << "theirs";
    ASSERT_TRUE(invoke(s.app, "rename_track_file", json{{"path", p.string()}, {"artist", "A"}, {"title", "T"}}).ok);
    EXPECT_TRUE(fs::exists(s.dir.path() / "A - T.mp3"));
    EXPECT_EQ(bytes(s.dir.path() / "A - T.lrc"), "theirs");
    EXPECT_EQ(bytes(s.dir.path() / "Song [www.site.com].lrc"), "[00:01.00]la");
}

// A tagger on Windows saves the lyrics as "Song.LRC", which the panel finds beside
// "Song.mp3": they go with a rename too, and the undo brings them back.
TEST(Renaming, LyricsNamedInAnotherLetterCaseGoWithTheTrack) {
    Store s;
    fs::path p = s.make_known("Song.mp3");
    std::ofstream(s.dir.path() / "Song.LRC") << "[00:01.00]la";
    auto r = invoke(s.app, "rename_track_to", json{{"path", p.string()}, {"newStem", "Renamed"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(bytes(s.dir.path() / "Renamed.LRC"), "[00:01.00]la");
    EXPECT_FALSE(fs::exists(s.dir.path() / "Song.LRC"));

    const auto id = count(*s.db, "SELECT MAX(id) FROM metadata_changes");
    ASSERT_TRUE(invoke(s.app, "undo_metadata_change", json{{"id", id}}).ok);
    EXPECT_EQ(bytes(s.dir.path() / "Song.LRC"), "[00:01.00]la");
    EXPECT_FALSE(fs::exists(s.dir.path() / "Renamed.LRC"));
}


// A rename moves whatever the name stands for. Aimed at the folder that holds the data
// folder, at the configuration folder the default data folder lives in, at files and
// folders that are no tracks, it is refused and nothing moves; the undo of a logged rename
// (a log may come from an imported file) is held to the same.
TEST(Renaming, OnlyAKnownAudioFileMovesNeverAFolderOfOursOrOneHoldingIt) {
    TempDir home;
    test::EnvGuard config_home("XDG_CONFIG_HOME", (home / "config").c_str());
    test::EnvGuard data_home("XDG_DATA_HOME", (home / "data").c_str());
    test::EnvGuard cache_home("XDG_CACHE_HOME", (home / "cache").c_str());
    const fs::path data = home / "music-stats";  // moved there, as MAVELIN_DATA_DIR moves it
    fs::create_directories(home / "config" / platform::kAppId);
    auto db = stats::create_stats_database(data, {.start_maintenance = false, .build_query_structures = false});
    auto library = library::open_library_db(data);
    library::set_library_db_handle(library);
    TestApp app;
    app.state().manage(db);
    app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{data}));
    app.state().manage(std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(data)));

    const fs::path music = home / "music";
    fs::create_directories(music / "album");
    for (const char* name : {"played.mp3", "unknown.mp3", "notes.txt"}) test::write_file(music / name, std::string(64, 'x'));
    ASSERT_TRUE(test::make_with_ffmpeg(music / "scanned.flac", {}, ""));
    fs::create_directories(music / "folder.mp3");
    exec(*db, "INSERT INTO track_stats (path) VALUES (" + sqlite::quote_literal((music / "played.mp3").string()) +
                  "), (" + sqlite::quote_literal((music / "notes.txt").string()) + "), (" +
                  sqlite::quote_literal((music / "album").string()) + "), (" +
                  sqlite::quote_literal((music / "folder.mp3").string()) + "), (" +
                  sqlite::quote_literal(home.path().string()) + ")");
    library->upsert_track((music / "scanned.flac").string());

    struct Case {
        fs::path path;
        std::string refusal;
    };
    const Case refused[] = {
        {home.path(), own_file_refusal(home.path().string())},
        {home / "config", own_file_refusal((home / "config").string())},
        {data, own_file_refusal(data.string())},
        {data / "stats.db", own_file_refusal((data / "stats.db").string())},
        {music / "album", not_a_track_refusal((music / "album").string())},
        {music / "folder.mp3", not_a_track_refusal((music / "folder.mp3").string())},
        {music / "notes.txt", not_a_track_refusal((music / "notes.txt").string())},
        {music / "unknown.mp3", not_a_track_refusal((music / "unknown.mp3").string())},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(invoke(app, "rename_track_to", json{{"path", c.path.string()}, {"newStem", "gone"}}).error(),
                  c.refusal);
        EXPECT_EQ(invoke(app, "rename_track_file", json{{"path", c.path.string()}, {"artist", "A"}, {"title", "T"}})
                      .error(),
                  c.refusal);
        EXPECT_TRUE(fs::exists(c.path));
    }
    EXPECT_TRUE(fs::exists(data / "stats.db"));

    // What the statistics or the library know as a track is renamed as before.
    EXPECT_EQ(invoke(app, "rename_track_to", json{{"path", (music / "played.mp3").string()}, {"newStem", "p"}}).value(),
              (music / "p.mp3").string());
    EXPECT_EQ(invoke(app, "rename_track_to", json{{"path", (music / "scanned.flac").string()}, {"newStem", "s"}}).value(),
              (music / "s.flac").string());
    EXPECT_TRUE(library->has_track((music / "s.flac").string()));

    // A logged rename whose new name is the folder holding ours is not undone.
    exec(*db, "INSERT INTO metadata_changes (ts, op, path, old_value, new_value) VALUES (0, 'rename', 'p', " +
                  sqlite::quote_literal((home / "elsewhere").string()) + ", " +
                  sqlite::quote_literal(home.path().string()) + ")");
    const auto id = count(*db, "SELECT MAX(id) FROM metadata_changes");
    EXPECT_EQ(invoke(app, "undo_metadata_change", json{{"id", id}}).error(), own_file_refusal(home.path().string()));
    EXPECT_TRUE(fs::exists(data / "stats.db"));
    EXPECT_FALSE(fs::exists(home / "elsewhere"));

    // A logged tag change (an imported file can bring any) rewrites no file the rule would
    // not let a rename move.
    for (const auto& c : refused) {
        if (!fs::is_regular_file(c.path)) continue;
        SCOPED_TRACE(c.path.string());
        const auto before = test::read_file(c.path);
        exec(*db, "INSERT INTO metadata_changes (ts, op, path, old_value, new_value) VALUES (0, 'tag', " +
                      sqlite::quote_literal(c.path.string()) + ", '{\"title\":\"x\"}', '{\"title\":\"y\"}')");
        const auto tag_id = count(*db, "SELECT MAX(id) FROM metadata_changes");
        EXPECT_EQ(invoke(app, "undo_metadata_change", json{{"id", tag_id}}).error(), c.refusal);
        EXPECT_EQ(test::read_file(c.path), before);
    }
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

// An MP3 whose ID3v2 tag holds only the encoder's frame, its names in an ID3v1 tag (an
// encoder's tag, and an old tagger's): the dialog shows the ID3v1 names, and undoing a
// title edit made there gives them all back instead of taking them away.
TEST(TagWriting, UndoOfAnEditOfTheNamesAnId3v1TagHeldGivesThemBack) {
    Store s;
    fs::path p = s.make_known("v1names.mp3");
    {
        std::ofstream out(p, std::ios::binary | std::ios::app);
        out << test::id3v1_tag({.title = "Old", .artist = "Art", .album = "Alb", .year = "1999", .track = 3, .genre = 17});
    }
    auto shown = invoke(s.app, "get_metadata", json{{"path", p.string()}});
    ASSERT_TRUE(shown.ok) << shown.text;
    const json m = json::parse(shown.text);
    ASSERT_EQ(m["artist"], "Art") << m.dump();
    ASSERT_TRUE(invoke(s.app, "write_track_metadata",
                       json{{"path", p.string()}, {"title", "New"}, {"artist", m["artist"]}, {"album", m["album"]},
                            {"year", m["year"]}, {"trackNumber", m["track_number"]}, {"genre", m["genre"]}})
                    .ok);
    EXPECT_EQ(probe_tags(p).value("title", ""), "New");
    auto u = invoke(s.app, "undo_metadata_change", json{{"id", count(*s.db, "SELECT MAX(id) FROM metadata_changes")}});
    ASSERT_TRUE(u.ok) << u.text;
    const json back = json::parse(invoke(s.app, "get_metadata", json{{"path", p.string()}}).text);
    for (const char* key : {"title", "artist", "album", "year", "track_number", "genre"})
        EXPECT_EQ(back[key], m[key]) << key << ": " << back.dump();
    const std::string all = bytes(p);
    ASSERT_GE(all.size(), 128u);
    EXPECT_EQ(all.substr(all.size() - 128, 6), std::string("TAGOld"));
}

// The tag dialog sends only the field the user changed. An MP3 whose names are in a tag
// beside its ID3v2 tag, which holds only the encoder's frame, is named by that tag; once
// the edited field is in the ID3v2 tag, that tag names the track, and it must then hold
// the other names too, or the artist and album go from the player for a new title.
TEST(TagWriting, OneFieldEditedOfNamesHeldBesideAnEmptyId3v2TagKeepsTheOthers) {
    Store s;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> tag;
        json shown;  // what the player shows before the edit
        std::string made_with = "";  // ffmpeg's tags of the file
    } cases[] = {
        {"v1.mp3",
         [](const fs::path& p) {
             std::ofstream out(p, std::ios::binary | std::ios::app);
             out << test::id3v1_tag(
                 {.title = "Old", .artist = "Art", .album = "Alb", .year = "1999", .track = 3, .genre = 17});
         },
         json{{"title", "Old"}, {"artist", "Art"}, {"album", "Alb"}, {"year", 1999}, {"track_number", 3},
              {"genre", "Rock"}}},
        {"ape.mp3",
         [](const fs::path& p) {
             const std::string py = "/usr/bin/python3 -c \"import sys\nfrom mutagen.apev2 import APEv2\n"
                                    "t = APEv2(); t['Title'] = 'Old'; t['Artist'] = 'Art'; t['Album'] = 'Alb';"
                                    " t['Year'] = '1999'; t['Track'] = '3'; t['Genre'] = 'Rock'; t.save(sys.argv[1])\" '" +
                                    p.string() + "'";
             ASSERT_EQ(std::system(py.c_str()), 0);
         },
         json{{"title", "Old"}, {"artist", "Art"}, {"album", "Alb"}, {"year", 1999}, {"track_number", 3},
              {"genre", "Rock"}}},
        // A WAV with only a RIFF INFO list, as ffmpeg writes it: the ID3 chunk is made new.
        {"info.wav", [](const fs::path&) {},
         json{{"title", "Old"}, {"artist", "Art"}, {"album", "Alb"}, {"year", nullptr}, {"track_number", nullptr},
              {"genre", "Rock"}},
         "-metadata title=Old -metadata artist=Art -metadata album=Alb -metadata genre=Rock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = s.make_known(c.name, c.made_with);
        c.tag(p);
        auto shown = [&] {
            auto r = invoke(s.app, "get_metadata", json{{"path", p.string()}});
            EXPECT_TRUE(r.ok) << r.text;
            json m = json::parse(r.text, nullptr, false);
            json out;
            for (const char* key : {"title", "artist", "album", "year", "track_number", "genre"}) out[key] = m[key];
            return out;
        };
        ASSERT_EQ(shown(), c.shown);
        auto w = invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"title", "New"}});
        ASSERT_TRUE(w.ok) << w.text;
        json expected = c.shown;
        expected["title"] = "New";
        EXPECT_EQ(shown(), expected);
        auto t = probe_tags(p);
        EXPECT_EQ(t.value("artist", ""), "Art") << t.dump();
        EXPECT_EQ(t.value("album", ""), "Alb") << t.dump();

        // The undo gives back the title and leaves the names the write kept.
        auto u = invoke(s.app, "undo_metadata_change", json{{"id", count(*s.db, "SELECT MAX(id) FROM metadata_changes")}});
        ASSERT_TRUE(u.ok) << u.text;
        EXPECT_EQ(shown(), c.shown);
    }
}

// The body of a WAV file's first top-level chunk with this id; empty when it has none.
std::string riff_chunk(const std::string& file, std::string_view id) {
    for (std::size_t at = 12; at + 8 <= file.size();) {
        const auto* b = reinterpret_cast<const unsigned char*>(file.data() + at + 4);
        const std::size_t size = b[0] | (b[1] << 8) | (b[2] << 16) | (std::size_t(b[3]) << 24);
        if (file.compare(at, 4, id) == 0) return file.substr(at + 8, size);
        at += 8 + size + (size & 1);
    }
    return {};
}

// A WAV with a RIFF INFO list, as ffmpeg and many rippers write it: after a write, readers
// that take the INFO list (ffprobe, exiftool) and those that take the ID3 chunk (mutagen)
// all see the new tags, and the samples are the same bytes.
TEST(TagWriting, AWavFileSaysTheNewTagsInItsInfoListAndId3ChunkAlike) {
    Store s;
    fs::path p = s.make("info.wav", "-metadata title=Old -metadata artist=Band -metadata album=Record");
    const std::string before = bytes(p);
    ASSERT_FALSE(riff_chunk(before, "data").empty());
    ASSERT_EQ(riff_chunk(before, "LIST").rfind("INFO", 0), 0u) << "ffmpeg wrote no INFO list";

    auto r = invoke(s.app, "write_track_metadata",
                    json{{"path", p.string()}, {"title", "Nouveau tître"}, {"artist", "Zoë"}, {"genre", "Jazz"}});
    ASSERT_TRUE(r.ok) << r.text;
    const std::string after = bytes(p);
    EXPECT_TRUE(riff_chunk(after, "data") == riff_chunk(before, "data"));

    const std::string q = "'" + p.string() + "'";
    auto ff =
        json::parse(test::run("ffprobe -v quiet -print_format json -show_entries format_tags " + q), nullptr, false);
    ASSERT_TRUE(ff.is_object());
    auto tags = ff["format"]["tags"];
    EXPECT_EQ(tags.value("title", ""), "Nouveau tître") << tags.dump();
    EXPECT_EQ(tags.value("artist", ""), "Zoë") << tags.dump();
    EXPECT_EQ(tags.value("album", ""), "Record") << tags.dump();

    auto id3 = probe_tags(p);
    EXPECT_EQ(id3.value("title", ""), "Nouveau tître") << id3.dump();
    EXPECT_EQ(id3.value("artist", ""), "Zoë") << id3.dump();

    if (test::run_shell("command -v exiftool >/dev/null") != 0) GTEST_SKIP() << "exiftool missing (scripts/setup)";
    // The INFO list holds UTF-8, as ffmpeg writes it.
    auto ex = json::parse(
        test::run("exiftool -j -G0 -charset RIFF=UTF8 -RIFF:Title -RIFF:Artist -RIFF:Genre " + q), nullptr, false);
    ASSERT_TRUE(ex.is_array() && ex.size() == 1) << ex.dump();
    EXPECT_EQ(ex[0].value("RIFF:Title", ""), "Nouveau tître") << ex.dump();
    EXPECT_EQ(ex[0].value("RIFF:Artist", ""), "Zoë") << ex.dump();
    EXPECT_EQ(ex[0].value("RIFF:Genre", ""), "Jazz") << ex.dump();
}

// What another tagger left in the file, as mutagen reads it: the full date, the track
// item with its total, and every artist and genre value.
json rich_tags(const fs::path& p) {
    const std::string out = test::run(
        "/usr/bin/python3 -c \"import sys, json, mutagen\nf = mutagen.File(sys.argv[1]); t = f.tags\n"
        "def get(*keys):\n"
        "    for k in keys:\n"
        "        if k in t: return t[k]\n"
        "    return None\n"
        "def texts(v):\n"
        "    if v is None: return []\n"
        "    if hasattr(v, 'text'): return [str(x) for x in v.text]\n"
        "    return [str(x) for x in v]\n"
        "trk = get('TRCK', 'tracknumber', 'trkn')\n"
        "track = list(trk[0]) if isinstance(trk, list) and trk and isinstance(trk[0], tuple) else texts(trk)\n"
        "print(json.dumps({'title': texts(get('TIT2', 'title', '\\xa9nam')),"
        " 'date': texts(get('TDRC', 'date', '\\xa9day')), 'track': track,"
        " 'artist': texts(get('TPE1', 'artist', '\\xa9ART')), 'genre': texts(get('TCON', 'genre', '\\xa9gen'))}))\" '" +
        p.string() + "'");
    return json::parse(out, nullptr, false);
}

// The tag dialog sends every field as get_metadata showed it, with the one the user
// changed: saving a new title must leave what the file says beyond the six fields (the
// day of the release date, the number of tracks, a second artist or genre) as it was.
TEST(TagWriting, SavingOneFieldKeepsTheFullDateTheTrackTotalAndEveryValue) {
    struct Case {
        const char* name;
        const char* make;  // mutagen statements on f (the file) and t (its tags)
        json track;
    };
    const Case cases[] = {
        {"v24.mp3",
         "from mutagen.id3 import ID3, TIT2, TPE1, TCON, TDRC, TRCK\nt = ID3(); t.add(TIT2(encoding=3, text='Old'));"
         " t.add(TPE1(encoding=3, text=['Anna', 'Zoë'])); t.add(TCON(encoding=3, text=['Rock', 'Pop']));"
         " t.add(TDRC(encoding=3, text='1999-05-02')); t.add(TRCK(encoding=3, text='5/12')); t.save(sys.argv[1])",
         json::array({"5/12"})},
        {"v23.mp3",
         "from mutagen.id3 import ID3, TIT2, TPE1, TCON, TDRC, TRCK\nt = ID3(); t.add(TIT2(encoding=1, text='Old'));"
         " t.add(TPE1(encoding=1, text=['Anna', 'Zoë'])); t.add(TCON(encoding=1, text=['Rock', 'Pop']));"
         " t.add(TDRC(encoding=1, text='1999-05-02')); t.add(TRCK(encoding=1, text='5/12'));"
         " t.save(sys.argv[1], v2_version=3)",
         json::array({"5/12"})},
        {"x.flac",
         "f = mutagen.File(sys.argv[1]); f['title'] = 'Old'; f['artist'] = ['Anna', 'Zoë']; f['genre'] = ['Rock', 'Pop'];"
         " f['date'] = '1999-05-02'; f['tracknumber'] = '5/12'; f.save()",
         json::array({"5/12"})},
        {"x.m4a",
         "f = mutagen.File(sys.argv[1]); f['\\xa9nam'] = 'Old'; f['\\xa9ART'] = ['Anna', 'Zoë'];"
         " f['\\xa9gen'] = ['Rock', 'Pop']; f['\\xa9day'] = '1999-05-02'; f['trkn'] = [(5, 12)]; f.save()",
         json::array({5, 12})},
    };
    Store s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = s.make_known(c.name);
        const std::string py = std::string("/usr/bin/python3 -c \"import sys, mutagen\n") + c.make + "\" '" +
                               p.string() + "'";
        ASSERT_EQ(test::run_shell(py), 0);
        const json before = rich_tags(p);
        ASSERT_EQ(before["date"], json::array({"1999-05-02"})) << before.dump();
        auto shown = invoke(s.app, "get_metadata", json{{"path", p.string()}});
        ASSERT_TRUE(shown.ok) << shown.text;
        const json m = json::parse(shown.text);
        auto r = invoke(s.app, "write_track_metadata",
                        json{{"path", p.string()}, {"title", "New"}, {"artist", m["artist"]}, {"album", m["album"]},
                             {"year", m["year"]}, {"trackNumber", m["track_number"]}, {"genre", m["genre"]}});
        ASSERT_TRUE(r.ok) << r.text;
        const json after = rich_tags(p);
        EXPECT_EQ(after["title"], json::array({"New"})) << after.dump();
        EXPECT_EQ(after["date"], before["date"]) << after.dump();
        EXPECT_EQ(after["track"], c.track) << after.dump();
        EXPECT_EQ(after["artist"], before["artist"]) << after.dump();
        EXPECT_EQ(after["genre"], before["genre"]) << after.dump();

        // Its undo sends the old title and the fields as shown before: the same again.
        auto u = invoke(s.app, "undo_metadata_change",
                        json{{"id", count(*s.db, "SELECT MAX(id) FROM metadata_changes")}});
        ASSERT_TRUE(u.ok) << u.text;
        json undone = rich_tags(p);
        EXPECT_EQ(undone["title"], json::array({"Old"})) << undone.dump();
        undone["title"] = before["title"];
        EXPECT_EQ(undone, before);

        // A new number of a track keeps the album's number of tracks.
        ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"trackNumber", 6}}).ok);
        EXPECT_EQ(rich_tags(p)["track"], c.track.is_array() && c.track[0].is_number() ? json::array({6, 12})
                                                                                        : json::array({"6/12"}));
    }
}

// Some taggers give an MP4 file one artist atom per artist instead of one atom holding a
// value per artist, and so with free-form items. Saving a new title keeps every artist
// (genre, free-form value) the file holds, as mutagen reads them, and the library still
// files the track under the first.
// The shell command that has mutagen tag an MP4 file (`set`: Python on `f`, with `import
// sys, struct, mutagen` done) and then rewrites it with each value of the items named in
// `names` (a Python list of atom names) in an atom of its own, as some taggers write them:
// the movie box, at the end, grows; no offset moves.
std::string mp4_with_an_atom_per_value(const fs::path& p, const std::string& set, const std::string& names) {
    return std::string(
               "/usr/bin/python3 -c \"import sys, struct, mutagen\n"
               "f = mutagen.File(sys.argv[1]); ") +
           set +
           "; f.save()\n"
           "b = bytearray(open(sys.argv[1], 'rb').read())\n"
        "def child(at, end, name):\n"
        "    while at < end:\n"
        "        n = struct.unpack('>I', b[at:at + 4])[0]\n"
        "        if b[at + 4:at + 8] == name: return at, n\n"
        "        at += n\n"
        "    raise SystemExit('no atom ' + repr(name))\n"
        "def split(name):\n"
        "    chain = []; at, end = 0, len(b)\n"
        "    for step in [b'moov', b'udta', b'meta', b'ilst', name]:\n"
        "        at, n = child(at, end, step); chain.append(at); end = at + n; at += 12 if step == b'meta' else 8\n"
        "    item = chain[-1]; size = struct.unpack('>I', b[item:item + 4])[0]; body = b[item + 8:item + size]; parts = []\n"
        "    while body:\n"
        "        n = struct.unpack('>I', body[:4])[0]; parts.append(bytes(body[:n])); body = body[n:]\n"
        "    head = b''.join(d for d in parts if d[4:8] in (b'mean', b'name'))\n"
        "    datas = [d for d in parts if d[4:8] == b'data']\n"
        "    assert len(datas) > 1\n"
        "    new = b''.join(struct.pack('>I', 8 + len(head) + len(d)) + name + head + d for d in datas)\n"
        "    b[item:item + size] = new\n"
        "    for at in chain[:-1]:\n"
        "        b[at:at + 4] = struct.pack('>I', struct.unpack('>I', b[at:at + 4])[0] + len(new) - size)\n"
           "for name in " + names + ": split(name)\n"
           "open(sys.argv[1], 'wb').write(b)\" '" + p.string() + "'";
}

TEST(TagWriting, AnMp4WithAnAtomPerArtistKeepsEveryArtistWhenSaved) {
    Store s;
    const fs::path p = s.make_known("atoms.m4a");
    ASSERT_EQ(test::run_shell(mp4_with_an_atom_per_value(
                  p,
                  "f['\\xa9nam'] = 'Old'; f['\\xa9ART'] = ['Anna', 'Zoë']; f['\\xa9gen'] = ['Rock', 'Pop'];"
                  " f['----:com.apple.iTunes:ARTISTS'] = [b'Anna', b'Zo\\xc3\\xab']",
                  "[b'\\xa9ART', b'\\xa9gen', b'----']")),
              0);
    const json before = rich_tags(p);
    ASSERT_EQ(before["artist"], json::array({"Anna", "Zoë"})) << before.dump();
    ASSERT_EQ(before["genre"], json::array({"Rock", "Pop"})) << before.dump();
    auto free_form = [&] {
        return test::run("/usr/bin/python3 -c \"import sys, mutagen\nf = mutagen.File(sys.argv[1])\n"
                         "print('|'.join(bytes(v).decode() for v in f.get('----:com.apple.iTunes:ARTISTS', [])))\" '" +
                         p.string() + "'");
    };
    ASSERT_EQ(free_form(), "Anna|Zoë\n");

    const library::LibraryTrack row = library::read_track_file(p.string());
    EXPECT_EQ(row.artist, "Anna");
    EXPECT_EQ(row.genre, "Rock");
    auto shown = invoke(s.app, "get_metadata", json{{"path", p.string()}});
    ASSERT_TRUE(shown.ok) << shown.text;
    const json m = json::parse(shown.text);
    EXPECT_EQ(m["artist"], "Anna");
    auto r = invoke(s.app, "write_track_metadata",
                    json{{"path", p.string()}, {"title", "New"}, {"artist", m["artist"]}, {"genre", m["genre"]}});
    ASSERT_TRUE(r.ok) << r.text;
    const json after = rich_tags(p);
    EXPECT_EQ(after["title"], json::array({"New"})) << after.dump();
    EXPECT_EQ(after["artist"], before["artist"]) << after.dump();
    EXPECT_EQ(after["genre"], before["genre"]) << after.dump();
    EXPECT_EQ(free_form(), "Anna|Zoë\n");

    // A new artist is the one artist the file then names.
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"artist", "Bea"}}).ok);
    EXPECT_EQ(rich_tags(p)["artist"], json::array({"Bea"}));
}

// Some taggers write a "covr" atom per picture: a save, of the title alone too, keeps
// every picture in its place and of its type, the first (the one shown) first, a picture
// larger than any text item among them.
TEST(TagWriting, AnMp4WithAnAtomPerPictureKeepsEveryPictureWhenSaved) {
    Store s;
    const fs::path p = s.make_known("covers.m4a");
    ASSERT_EQ(test::run_shell(mp4_with_an_atom_per_value(
                  p,
                  "f['\\xa9nam'] = 'Old'; f['covr'] = [mutagen.mp4.MP4Cover(bytes([n % 251]) * size, imageformat=kind)"
                  " for n, (kind, size) in enumerate([(13, 3000), (14, 3 << 19), (27, 700), (12, 90)])]",
                  "[b'covr']")),
              0);
    // Each picture's data type and bytes as the file holds them, and the bytes as mutagen
    // reads them.
    auto pictures = [&] {
        return test::run(
            "/usr/bin/python3 -c \"import sys, struct, hashlib, mutagen\n"
            "b = open(sys.argv[1], 'rb').read()\n"
            "def kids(at, end):\n"
            "    while at + 8 <= end:\n"
            "        n = struct.unpack('>I', b[at:at + 4])[0]; yield b[at + 4:at + 8], at, at + n; at += n\n"
            "at, end = 0, len(b)\n"
            "for step in [b'moov', b'udta', b'meta', b'ilst']:\n"
            "    at, end = next((s, e) for k, s, e in kids(at, end) if k == step); at += 12 if step == b'meta' else 8\n"
            "for k, s, e in kids(at, end):\n"
            "    if k == b'covr':\n"
            "        for d, ds, de in kids(s + 8, e):\n"
            "            print(struct.unpack('>I', b[ds + 8:ds + 12])[0], hashlib.md5(b[ds + 16:de]).hexdigest())\n"
            "for c in mutagen.File(sys.argv[1])['covr']: print(hashlib.md5(bytes(c)).hexdigest())\" '" +
            p.string() + "'");
    };
    const std::string before = pictures();
    ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 8) << before;
    ASSERT_EQ(before.substr(0, 3), "13 ") << before;

    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"title", "New"}}).ok);
    EXPECT_EQ(rich_tags(p)["title"], json::array({"New"}));
    EXPECT_EQ(pictures(), before);
}

// A tagger that wrote the date with a blank before it: the dialog shows its year, and the
// undo of a new year must give back the whole date, not the year alone.
TEST(TagWriting, UndoGivesBackADateStoredWithABlankBeforeIt) {
    Store s;
    for (const auto& [name, set] : {std::pair{"blank.flac", "f['date'] = ' 2003-05-17'"},
                                    std::pair{"blank.m4a", "f['\\xa9day'] = ' 2003-05-17'"}}) {
        SCOPED_TRACE(name);
        const fs::path p = s.make_known(name);
        const std::string py = std::string("/usr/bin/python3 -c \"import sys, mutagen\nf = mutagen.File(sys.argv[1]); ") +
                               set + "; f.save()\" '" + p.string() + "'";
        ASSERT_EQ(test::run_shell(py), 0);
        ASSERT_EQ(probe_tags(p).value("date", ""), " 2003-05-17");
        ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"year", 2000}}).ok);
        ASSERT_EQ(probe_tags(p).value("date", ""), "2000");
        auto u = invoke(s.app, "undo_metadata_change", json{{"id", count(*s.db, "SELECT MAX(id) FROM metadata_changes")}});
        ASSERT_TRUE(u.ok) << u.text;
        EXPECT_EQ(probe_tags(p).value("date", ""), " 2003-05-17");
    }
}

// A year written together with a release date that names none (a model's "unknown", a
// date spelt in words) was replaced in the file by that text, and the track read back with
// no year at all. Such a date is left out; a real one is written as given.
TEST(TagWriting, AYearWrittenBesideAReleaseDateThatNamesNoYearIsKept) {
    struct Case {
        std::uint32_t year;
        const char* release_date;
        const char* stored;  // the file's date item afterwards
    } cases[] = {
        {2003, "unknown", "2003"},
        {2003, "Mai 2003", "2003"},
        {2004, "2004-05-17", "2004-05-17"},
        {2005, "2005-06", "2005-06"},
    };
    Store s;
    for (const char* name : {"a.mp3", "b.flac", "c.m4a"}) {
        const fs::path p = s.make_known(name);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + c.release_date);
            auto r = invoke(s.app, "write_track_metadata",
                            json{{"path", p.string()}, {"year", c.year}, {"releaseDate", c.release_date}});
            ASSERT_TRUE(r.ok) << r.text;
            EXPECT_EQ(probe_tags(p).value("date", ""), c.stored);
            auto shown = invoke(s.app, "get_metadata", json{{"path", p.string()}});
            ASSERT_TRUE(shown.ok) << shown.text;
            EXPECT_EQ(json::parse(shown.text)["year"], c.year);
        }
    }
}

// A year is read back from the file as it was written: "850" is no date (a date's year
// has four digits) and came back as no year in the library, and "12345" as the year 1234
// in the player, while the write said it succeeded.
TEST(TagWriting, AWrittenYearIsReadBackAsWritten) {
    struct Case {
        std::uint32_t year;
        const char* stored;  // the file's date afterwards; null where the write is refused
    } cases[] = {{1750, "1750"}, {850, "0850"}, {5, "0005"}, {2999, "2999"}, {12345, nullptr}};
    Store s;
    for (const char* name : {"a.mp3", "b.flac", "c.m4a"}) {
        const fs::path p = s.make_known(name);
        ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"year", 1999}}).ok);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(c.year));
            auto r = invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"year", c.year}});
            if (!c.stored) {
                EXPECT_EQ(r.error(), "Failed to write tags: a year has at most four digits");
                EXPECT_EQ(probe_tags(p).value("date", ""), "1999");
                continue;
            }
            ASSERT_TRUE(r.ok) << r.text;
            EXPECT_EQ(probe_tags(p).value("date", ""), c.stored);
            auto shown = invoke(s.app, "get_metadata", json{{"path", p.string()}});
            ASSERT_TRUE(shown.ok) << shown.text;
            EXPECT_EQ(json::parse(shown.text)["year"], c.year);
            EXPECT_EQ(library::read_track_file(p.string()).year, static_cast<std::int32_t>(c.year));
            ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"year", 1999}}).ok);
        }
    }
}

// A new date or track number goes through the tag's item table, which names frames by
// kind alone: an MP3's lyrics in two languages (and its comments likewise) must come out
// as the two frames they were, each with its language and text.
TEST(TagWriting, ANewDateOrTrackNumberKeepsEachLyricsAndCommentFrame) {
    Store s;
    const fs::path p = s.make_known("two-languages.mp3");
    ASSERT_EQ(test::run_shell("/usr/bin/python3 -c \"import sys\nfrom mutagen.id3 import ID3, TIT2, TRCK, USLT, COMM\n"
                              "t = ID3(); t.add(TIT2(encoding=3, text='Lied')); t.add(TRCK(encoding=3, text='5/12'));"
                              " t.add(USLT(encoding=3, lang='eng', desc='', text='Hello\\nworld'));"
                              " t.add(USLT(encoding=1, lang='deu', desc='', text='Hallo\\nWelt'));"
                              " t.add(COMM(encoding=3, lang='eng', desc='', text='first'));"
                              " t.add(COMM(encoding=3, lang='deu', desc='', text='zweite'));"
                              " t.save(sys.argv[1])\" '" + p.string() + "'"),
              0);
    const std::string frames = "/usr/bin/python3 -c \"import sys\nfrom mutagen.id3 import ID3\nt = ID3(sys.argv[1])\n"
                               "print(sorted((f.FrameID, f.lang, f.desc, str(f)) for f in t.values()"
                               " if f.FrameID in ('USLT', 'COMM')))\" '" + p.string() + "'";
    const std::string before = test::run(frames);
    ASSERT_NE(before.find("Hallo\\nWelt"), std::string::npos) << before;
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"trackNumber", 6}}).ok);
    EXPECT_EQ(test::run(frames), before);
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"releaseDate", "2001-02-03"}}).ok);
    EXPECT_EQ(test::run(frames), before);
    EXPECT_EQ(probe_tags(p)["track"], "6/12");
    EXPECT_EQ(probe_tags(p)["date"], "2001-02-03");
}

// Frames that declare ISO-8859-1 but hold the Windows code page are read as such; saved
// again they must say the same characters, not their low bytes in ISO-8859-1.
TEST(TagWriting, Id3v2FramesInTheWindowsCodePageKeepTheirCharacters) {
    Store s;
    const fs::path p = s.make_known("codepage.mp3");
    ASSERT_EQ(test::run_shell("/usr/bin/python3 -c \"import sys\nfrom mutagen.id3 import ID3, TIT2, TPE1, USLT\n"
                              "t = ID3(); t.add(TIT2(encoding=0, text='Old')); t.add(TPE1(encoding=0, text='Caf\\xe9 \\x96 Bar'));"
                              " t.add(USLT(encoding=0, lang='eng', desc='', text='Don\\x92t stop'));"
                              " t.save(sys.argv[1], v2_version=3)\" '" + p.string() + "'"),
              0);
    ASSERT_TRUE(invoke(s.app, "write_track_metadata", json{{"path", p.string()}, {"title", "New"}}).ok);
    EXPECT_EQ(test::run("/usr/bin/python3 -c \"import sys\nfrom mutagen.id3 import ID3\nt = ID3(sys.argv[1])\n"
                        "print(t['TIT2'], t['TPE1'], t.getall('USLT')[0], sep='|')\" '" + p.string() + "'"),
              "New|Café – Bar|Don’t stop\n");
}

// A disk that fills up while the tags are saved (here: a file-size limit just above the
// track's size, which the longer tag passes): the write fails, and the track stays whole.
TEST(TagWriting, ADiskFullWhileSavingFailsAndLeavesTheTrackWhole) {
    Store s;
    for (const char* name : {"full.flac", "full.mp3", "full.m4a", "full.ogg"}) {
        SCOPED_TRACE(name);
        const fs::path p = s.make_known(name);
        const std::string before = bytes(p);
        const std::string said = said_in_child([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{before.size() + 512, before.size() + 512};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("no file-size limit");
            auto w = write_logged_tags(*s.db, p.string(), TagFields{.title = std::string(20000, 'x')});
            return w ? std::string("ok") : w.error();
        });
        EXPECT_EQ(said.rfind("Failed to write tags: ", 0), 0u) << said;
        EXPECT_TRUE(bytes(p) == before) << bytes(p).size() << " bytes, were " << before.size();
        for (auto& e : fs::directory_iterator(s.dir.path()))
            EXPECT_EQ(e.path().filename().string().find(".tagwrite-"), std::string::npos) << e.path();
    }
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM metadata_changes"), 0);
}

// Ends the process, as a power cut or the out-of-memory killer would, the moment the
// program tells that `track` has a new self or a new name: the change is on the disk then.
std::string killed_once_changed(const fs::path& track, const std::function<void()>& change) {
    return said_in_child([&] {
        const FollowedSuccessions follower([&](const FileSuccession& c) {
            // Named with every link resolved: the temporary folder may lie behind one.
            const auto name = track.filename();
            if (fs::path(c.to_path).filename() == name || fs::path(c.from_path).filename() == name) ::raise(SIGKILL);
        });
        change();
        return std::string("not killed");
    });
}

// The program killed just after the new tags took the file's place: the log holds the
// write, so that the next start shows it and can undo it. It used to come last, after the
// library had read the file again, and a kill in between left a change no one could undo.
TEST(TagWriting, AWriteKilledOnceTheFileIsSavedIsLoggedAndUndone) {
    Store s;
    const fs::path p = s.make_known("cut.flac", "-metadata title=Alt");
    const std::string said = killed_once_changed(
        p, [&] { (void)write_logged_tags(*s.db, p.string(), TagFields{.title = std::string("Neu")}); });
    ASSERT_EQ(said, "child ended with status " + std::to_string(SIGKILL));
    ASSERT_EQ(probe_tags(p).value("title", ""), "Neu");
    const auto changes = stats::get_recent_metadata_changes(*s.db, 5);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].op, "tag");
    EXPECT_EQ(changes[0].path, p.string());
    auto undone = invoke(s.app, "undo_metadata_change", json{{"id", changes[0].id}});
    ASSERT_TRUE(undone.ok) << undone.text;
    EXPECT_EQ(probe_tags(p).value("title", ""), "Alt");
}

// The same for a rename: killed once the file has its new name, the next start finds the
// rename logged and takes it back. The entry used to follow the library's and the lyrics'
// moves and a read of the file, and a kill in between left the file renamed for good.
TEST(Renaming, ARenameKilledOnceTheFileHasItsNewNameIsLoggedAndUndone) {
    Store s;
    const fs::path p = s.make_known("before.mp3");
    const fs::path renamed = s.dir.path() / "after.mp3";
    const std::string said = killed_once_changed(renamed, [&] {
        (void)rename_track_to(*s.db, s.dir.path() / "program-data", library::builtin_audio_extensions(), p.string(),
                              "after");
    });
    ASSERT_EQ(said, "child ended with status " + std::to_string(SIGKILL));
    ASSERT_TRUE(fs::exists(renamed));
    EXPECT_EQ(text(*s.db, "SELECT op || '|' || path || '|' || old_value || '|' || new_value FROM metadata_changes"),
              "rename|" + renamed.string() + "|" + p.string() + "|" + renamed.string());
    const auto id = count(*s.db, "SELECT MAX(id) FROM metadata_changes");
    auto undone = invoke(s.app, "undo_metadata_change", json{{"id", id}});
    ASSERT_TRUE(undone.ok) << undone.text;
    EXPECT_TRUE(fs::exists(p));
    EXPECT_FALSE(fs::exists(renamed));
}

// And for its undo: killed once the file has its old name back, the entry says it is
// undone. It stayed open, and every later undo of it failed, there being no file under the
// new name any more.
TEST(Renaming, AnUndoKilledOnceTheFileHasItsOldNameIsMarkedUndone) {
    Store s;
    const fs::path p = s.make_known("first.mp3");
    const fs::path renamed = s.dir.path() / "second.mp3";
    ASSERT_TRUE(invoke(s.app, "rename_track_to", json{{"path", p.string()}, {"newStem", "second"}}).ok);
    const auto id = count(*s.db, "SELECT MAX(id) FROM metadata_changes");
    const std::string said = killed_once_changed(p, [&] {
        (void)undo_metadata_change(*s.db, s.dir.path() / "program-data", library::builtin_audio_extensions(), id);
    });
    ASSERT_EQ(said, "child ended with status " + std::to_string(SIGKILL));
    ASSERT_TRUE(fs::exists(p));
    EXPECT_FALSE(fs::exists(renamed));
    EXPECT_EQ(count(*s.db, "SELECT undone FROM metadata_changes WHERE id = " + std::to_string(id)), 1);
}

// A WAV of four minutes: writing its tags copies some 40 MB, long enough for another
// command or program to act on the file while the write is under way.
fs::path make_big_known(Store& s, const std::string& name) {
    const fs::path p = s.dir / name;
    test::write_wav(p, {.seconds = 240, .frequency = 0});
    exec(*s.db, "INSERT INTO track_stats (path) VALUES (" + sqlite::quote_literal(p.string()) + ")");
    return p;
}

bool has_write_copy(const fs::path& track) {
    const std::string prefix = audio::tag_write_copy_prefix(track.filename().string());
    for (auto& e : fs::directory_iterator(track.parent_path()))
        if (e.path().filename().string().starts_with(prefix)) return true;
    return false;
}

// Runs `write` on a thread of its own and `meanwhile` as soon as the write's copy of
// `track` exists; answers the write's result and whether the copy was still there once
// `meanwhile` was done (then `meanwhile` fell inside the write).
template <class Write, class Meanwhile>
std::pair<Result<void>, bool> during_a_write(const fs::path& track, Write write, Meanwhile meanwhile) {
    std::optional<Result<void>> said;
    std::atomic<bool> over = false;
    std::thread writer([&] {
        said.emplace(write());
        over = true;
    });
    test::wait_until([&] { return over || has_write_copy(track); }, test::kPatience, std::chrono::milliseconds(0));
    meanwhile();
    const bool inside = has_write_copy(track);
    writer.join();
    return {std::move(*said), inside};
}

// A rename of the track while its tags are written waits for the write: the write's copy
// used to be put back under the old name, so the track was there twice, the edit only in
// the file under its old name and the library row on the new one.
TEST(TagWriting, ARenameDuringATagWriteMovesTheWrittenFile) {
    Store s;
    const fs::path p = make_big_known(s, "race.wav");
    std::string renamed;
    auto [written, inside] = during_a_write(
        p, [&] { return write_file_tags(p.string(), TagFields{.title = std::string("Neu")}); },
        [&] {
            auto r = invoke(s.app, "rename_track_to", json{{"path", p.string()}, {"newStem", "umbenannt"}});
            ASSERT_TRUE(r.ok) << r.text;
            renamed = r.value().get<std::string>();
        });
    ASSERT_TRUE(written) << written.error();
    EXPECT_FALSE(fs::exists(p));
    ASSERT_TRUE(fs::exists(renamed));
    EXPECT_EQ(probe_tags(renamed).value("title", ""), "Neu");
    EXPECT_FALSE(has_write_copy(p));
}

// Two saves of one file in quick succession: the second one's entry holds what the first
// wrote as its old tags, so undoing the second gives back the first edit. The second used
// to read the file while the first was still writing and logged the tags of before both.
TEST(TagWriting, ASecondSaveDuringTheFirstLogsTheFirstSavesTags) {
    Store s;
    const fs::path p = make_big_known(s, "twice.wav");
    ASSERT_TRUE(write_file_tags(p.string(), TagFields{.title = std::string("Alt")}));
    auto [first, inside] = during_a_write(
        p, [&] { return write_logged_tags(*s.db, p.string(), TagFields{.title = std::string("Erste")}); },
        [&] { ASSERT_TRUE(write_logged_tags(*s.db, p.string(), TagFields{.title = std::string("Zweite")})); });
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(text(*s.db, "SELECT group_concat(json_extract(old_value, '$.title') || '>' || "
                          "json_extract(new_value, '$.title'), ',') FROM (SELECT * FROM metadata_changes ORDER BY id)"),
              "Alt>Erste,Erste>Zweite");
    const auto last = count(*s.db, "SELECT MAX(id) FROM metadata_changes");
    ASSERT_TRUE(invoke(s.app, "undo_metadata_change", json{{"id", last}}).ok);
    EXPECT_EQ(probe_tags(p).value("title", ""), "Erste");
}

// Another program that replaces the file (a new file renamed over it) or deletes it while
// our write runs keeps its change: the write fails instead of putting the copy of the
// file as it was before over the other program's file, or back where it was deleted.
TEST(TagWriting, AFileReplacedOrDeletedByAnotherProgramDuringTheWriteIsLeftToIt) {
    Store s;
    struct Case {
        const char* name;
        bool replace;
    };
    for (const Case c : {Case{"replaced.wav", true}, Case{"deleted.wav", false}}) {
        SCOPED_TRACE(c.name);
        const fs::path p = make_big_known(s, c.name);
        const fs::path theirs = s.dir / "theirs.wav";
        bool fell_inside = false;
        for (int attempt = 0; attempt < 5 && !fell_inside; ++attempt) {
            test::write_wav(theirs, {.seconds = 1});
            ASSERT_TRUE(write_file_tags(theirs.string(), TagFields{.title = std::string("Fremd")}));
            test::write_wav(p, {.seconds = 240, .frequency = 0});
            // An attempt whose other program came only after the write is a write that went
            // through, logged as such: only the failed ones must log nothing.
            const auto logged_before = count(*s.db, "SELECT COUNT(*) FROM metadata_changes");
            auto [written, inside] = during_a_write(
                p, [&] { return write_logged_tags(*s.db, p.string(), TagFields{.title = std::string("Unsere")}); },
                [&] {
                    if (c.replace)
                        fs::rename(theirs, p);
                    else
                        fs::remove(p);
                });
            if (!inside) continue;
            fell_inside = true;
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().rfind("Failed to write tags: ", 0), 0u) << written.error();
            if (c.replace)
                EXPECT_EQ(probe_tags(p).value("title", ""), "Fremd");
            else
                EXPECT_FALSE(fs::exists(p));
            EXPECT_FALSE(has_write_copy(p));
            EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM metadata_changes"), logged_before);
        }
        EXPECT_TRUE(fell_inside) << "the other program never acted while the write ran";
    }
}

// A track the user made read-only, in a folder they may write: the save is refused for
// that reason ("Permission denied"), where it used to say only that the tag library could
// not save the file. Run as an ordinary user (a root test drops to "nobody" in a child).
TEST(TagWriting, AReadOnlyTrackIsRefusedAsSuch) {
    Store s;
    const fs::path p = s.make_known("locked.flac", "-metadata title=Old");
    fs::permissions(s.dir.path(), fs::perms::all);
    fs::permissions(p, fs::perms(0444));
    const std::string before = bytes(p);
    const std::string said = said_in_child([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return std::string("still root");
        auto w = write_file_tags(p.string(), TagFields{.title = std::string("New")});
        return w ? std::string("ok") : w.error();
    });
    EXPECT_EQ(said, "Failed to write tags: " + os_error_text(EACCES));
    EXPECT_TRUE(bytes(p) == before);
    EXPECT_FALSE(has_write_copy(p));
}

// A music folder the family shares: the tracks are Bob's, group-writable for the group they
// all belong to. Alice's tag edit puts a copy of hers in the track's place; it must keep the
// track's group (and, written by root, its owner too), or the others lose the right to write
// tags to their own track. Run as Alice in a child that drops to "nobody" with the shared
// group among its groups.
TEST(TagWriting, ATrackOfASharedFolderKeepsItsOwnerAndGroup) {
    Store s;
    constexpr uid_t kBob = 4241;
    constexpr gid_t kFamily = 4242;
    fs::permissions(s.dir.path(), fs::perms::all);
    struct Case {
        const char* who;
        bool as_alice;
        uid_t want_owner;
    };
    for (const Case c : {Case{"alice", true, 65534}, Case{"root", false, kBob}}) {
        SCOPED_TRACE(c.who);
        const fs::path p = s.make_known(std::string("bobs-") + c.who + ".flac", "-metadata title=Old");
        ASSERT_EQ(::chown(p.c_str(), kBob, kFamily), 0);
        fs::permissions(p, fs::perms(0664));
        const std::string said = said_in_child([&] {
            const gid_t groups[] = {kFamily};
            if (c.as_alice && (::setgroups(1, groups) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
                return std::string("still root");
            auto w = write_file_tags(p.string(), TagFields{.title = std::string("New")});
            return w ? std::string("ok") : w.error();
        });
        ASSERT_EQ(said, "ok");
        EXPECT_EQ(probe_tags(p).value("title", ""), "New");
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.want_owner);
        EXPECT_EQ(st.st_gid, kFamily);
        EXPECT_EQ(st.st_mode & 07777, 0664u);
        EXPECT_FALSE(has_write_copy(p));
    }
}

// Saved by the tag library, a WAV of more than 4 GiB (a long recording at 24 bit and
// 192 kHz) came out with bytes put in among its samples, under a save reported done. It is
// refused as it stands, before any copy of it is made.
TEST(TagWriting, AWavOfMoreThan4GiBIsRefusedAndLeftAsItIs) {
    test::TempDir dir;
    const fs::path p = dir / "concert.wav";
    std::string head = "RIFF\xff\xff\xff\xffWAVEfmt ";
    auto le = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) head.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    le(16, 4), le(1, 2), le(2, 2), le(192000, 4), le(192000 * 6, 4), le(6, 2), le(24, 2);
    head += "data\xff\xff\xff\xff";
    {
        std::ofstream out(p, std::ios::binary);
        out << head;
    }
    constexpr std::uintmax_t kSize = 5ull << 30;
    fs::resize_file(p, kSize);
    auto w = write_file_tags(p.string(), TagFields{.title = std::string("Konzert")});
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), "Failed to write tags: a WAV file of more than 4 GiB cannot take tags");
    EXPECT_EQ(fs::file_size(p), kSize);
    std::ifstream in(p, std::ios::binary);
    std::string now(head.size(), '\0');
    in.read(now.data(), static_cast<std::streamsize>(now.size()));
    EXPECT_EQ(now, head);
    EXPECT_FALSE(has_write_copy(p));
}

}  // namespace
}  // namespace mavelin::integrations
