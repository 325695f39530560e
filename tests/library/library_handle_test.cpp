#include <gtest/gtest.h>

#include "library/audio_extensions.hpp"
#include "library/library_handle.hpp"
#include "settings/settings_database.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::library;
namespace fs = std::filesystem;

TEST(AudioExtensions, FromTheSettingValue) {
    auto builtin = builtin_audio_extensions();
    ASSERT_EQ(builtin.size(), 22u);
    EXPECT_EQ(builtin.front(), "mp3");
    EXPECT_EQ(builtin.back(), "webm");
    struct Case {
        std::string value;
        std::vector<std::string> expected;
    } cases[] = {
        {".MP3, Flac ,ogg,mp3", {"mp3", "flac", "ogg"}},
        {"   ", builtin},
        {"", builtin},
        {"mp3;wav", {}},
        {"..mp3,mpegaudio,m4a", {"mp3", "m4a"}},
        {"flaç,wav", {"wav"}},
        {"opus,,\u00a0wv\u2003", {"opus", "wv"}},  // Unicode white space is trimmed too
        {"\u212Aar", {"kar"}},                       // the Kelvin sign lower-cases to an ASCII k
        {"MP3, mp3 ,.mp3", {"mp3"}},
    };
    for (const auto& c : cases) EXPECT_EQ(audio_extensions_from(c.value), c.expected) << '"' << c.value << '"';
}

TEST(AudioExtensions, AcceptedFromTheSettingsStore) {
    test::TempDir dir;
    auto settings = settings::SettingsDatabase::open(dir.path());
    EXPECT_EQ(accepted_audio_extensions(settings), builtin_audio_extensions());
    settings.set("audio_extensions", "FLAC, wav");
    EXPECT_EQ(accepted_audio_extensions(settings), (std::vector<std::string>{"flac", "wav"}));
    settings.set("audio_extensions", "x;y");
    EXPECT_TRUE(accepted_audio_extensions(settings).empty());
    // A store that cannot answer falls back to the built-in list.
    auto c = sqlite::Connection::open((dir / "settings.db").string());
    c.exec("DROP TABLE settings");
    EXPECT_EQ(accepted_audio_extensions(settings), builtin_audio_extensions());
}

// The slot is process-wide and filled once, so its whole life is one test.
TEST(LibraryHandle, HooksFollowTheSlot) {
    test::TempDir dir;
    auto a = dir / "a.wav";
    auto outside = dir / "outside.wav";
    test::write_wav(a);
    test::write_wav(outside);

    // Before set-up: nothing happens and nothing fails.
    EXPECT_EQ(library_db_handle(), nullptr);
    library_rename_hook(a.string(), (dir / "b.wav").string());
    library_refresh_hook(a.string());

    auto db = open_library_db(dir / "db");
    auto id = db->upsert_track(a.string());
    set_library_db_handle(db);
    set_library_db_handle(open_library_db(dir / "other"));
    EXPECT_EQ(library_db_handle(), db);

    // A file the library does not hold is neither moved nor added.
    library_rename_hook(outside.string(), (dir / "moved.wav").string());
    library_refresh_hook(outside.string());
    ASSERT_EQ(db->get_all_tracks().size(), 1u);

    // A held file: renamed with its id kept, then refreshed from its new tags.
    auto b = dir / "b.wav";
    fs::rename(a, b);
    library_rename_hook(a.string(), b.string());
    auto tracks = db->get_all_tracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].path, b.string());
    EXPECT_EQ(tracks[0].id, id);
    // Without a title tag the file is listed by its name, the new one now.
    EXPECT_EQ(tracks[0].title, "b");

    const auto added = tracks[0].date_added;
    test::write_wav(b, {.seconds = 3.0});
    library_refresh_hook(b.string());
    tracks = db->get_all_tracks();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_GT(tracks[0].id, id);
    EXPECT_NEAR(tracks[0].duration.value_or(0), 3.0, 0.01);
    EXPECT_EQ(tracks[0].date_added, added);

    // An unreadable file keeps its old row; the hook reports nothing.
    test::write_file(b, "");
    library_refresh_hook(b.string());
    EXPECT_EQ(db->get_all_tracks().at(0).id, tracks[0].id);

    // A title of its own stays, even one that was the old name.
    auto tagged = dir / "Tagged.mp3";
    ASSERT_TRUE(test::make_with_ffmpeg(tagged, {}, "-metadata title=Tagged"));
    db->upsert_track(tagged.string());
    fs::rename(tagged, dir / "Renamed.mp3");
    library_rename_hook(tagged.string(), (dir / "Renamed.mp3").string());
    EXPECT_EQ(db->get_track((dir / "Renamed.mp3").string()).value().title, "Tagged");
}
