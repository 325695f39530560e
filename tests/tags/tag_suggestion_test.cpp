#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "library/library_database.hpp"
#include "stats/stats_database.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "tags/tag_suggestion_commands.hpp"
#include "tags/user_tags.hpp"

using namespace mavelin;
using namespace mavelin::tags;

namespace {

struct Stores {
    test::TempDir dir;
    std::shared_ptr<stats::StatsDatabase> stats =
        stats::create_stats_database(dir / "db", stats::OpenStatsOptions{.start_maintenance = false});
    std::shared_ptr<library::LibraryDatabase> library = library::open_library_db(dir / "db");

    void stats_sql(const std::string& sql) {
        stats->locked([&](sqlite::Connection& c) { c.exec(sql); });
    }
    void add_library(std::string path, std::optional<std::string> artist, std::optional<std::string> genre,
                     std::optional<int> year) {
        library::LibraryTrack t;
        t.path = std::move(path);
        t.artist = std::move(artist);
        t.genre = std::move(genre);
        t.year = year;
        std::vector<library::LibraryTrack> rows{t};
        library->insert_scanned_tracks(rows, "2026-01-01T00:00:00+00:00");
    }
    std::vector<std::string> stored_tags() {
        return stats->locked([](sqlite::Connection& c) {
            std::vector<std::string> out;
            auto st = c.prepare("SELECT path || '|' || tag FROM track_tags WHERE deleted_at IS NULL ORDER BY 1");
            while (st.step()) out.push_back(st.text(0));
            return out;
        });
    }
};

// A stand-in for the suggester: remembers what it was given and proposes per path.
struct FakeSuggester {
    std::vector<std::pair<std::string, LibraryHint>> calls;
    std::map<std::string, std::vector<TagSuggestion>> answers;

    Suggester fn() {
        return [this](sqlite::Connection& c, const std::string& path, const LibraryHint& hint) {
            // The caller holds the statistics connection: it must be usable here.
            EXPECT_EQ(c.query_int("SELECT 1"), 1);
            calls.emplace_back(path, hint);
            auto it = answers.find(path);
            return it == answers.end() ? std::vector<TagSuggestion>{} : it->second;
        };
    }
};

TagSuggestion sug(std::string tag, float confidence) { return {std::move(tag), "Genre", confidence, "weil"}; }

RatedTracks no_rated() {
    return [](std::uint8_t, std::uint32_t) -> std::vector<SuggestionCandidate> {
        ADD_FAILURE() << "rated tracks asked for";
        return {};
    };
}

void poison(stats::StatsDatabase& db) {
    EXPECT_THROW(db.locked([](sqlite::Connection&) -> int { throw std::logic_error("crash"); }), std::logic_error);
}

}  // namespace

TEST(TagSuggestions, OneTrackGetsItsLibraryHintWhateverTheLetterCase) {
    Stores s;
    s.add_library("/Music/Über/Song.MP3", "Artist", "Rock", 2001);
    s.add_library("/music/über/song.mp3", "Later", std::nullopt, std::nullopt);  // same path but for case: wins
    s.add_library("/other.mp3", "Other", "Jazz", 1990);
    FakeSuggester fake;
    fake.answers["/MUSIC/ÜBER/song.mp3"] = {sug("rock", 0.9f), sug("mood", 0.1f)};

    auto r = suggest_tags_with(fake.fn(), *s.stats, *s.library, "/MUSIC/ÜBER/song.mp3");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), fake.answers["/MUSIC/ÜBER/song.mp3"]);  // every suggestion, unfiltered
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].first, "/MUSIC/ÜBER/song.mp3");
    EXPECT_EQ(fake.calls[0].second.artist, "Later");
    EXPECT_EQ(fake.calls[0].second.genre, std::nullopt);

    // A path the library does not hold: a hint with nothing in it.
    ASSERT_TRUE(suggest_tags_with(fake.fn(), *s.stats, *s.library, "/elsewhere.mp3").ok());
    EXPECT_EQ(fake.calls[1].second.artist, std::nullopt);
    EXPECT_EQ(fake.calls[1].second.year, std::nullopt);

    EXPECT_EQ(dump(json(sug("rock", 0.6f))), R"({"tag":"rock","facet":"Genre","confidence":0.6,"reason":"weil"})");
}

TEST(TagSuggestions, ABrokenLibraryGivesNoHintsButSuggestionsStill) {
    Stores s;
    s.add_library("/a.mp3", "Artist", "Rock", 2001);
    EXPECT_THROW(s.library->locked([](sqlite::Connection&) -> int { throw std::logic_error("crash"); }),
                 std::logic_error);
    FakeSuggester fake;
    fake.answers["/a.mp3"] = {sug("x", 1.0f)};
    auto r = suggest_tags_with(fake.fn(), *s.stats, *s.library, "/a.mp3");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().size(), 1u);
    EXPECT_EQ(fake.calls.at(0).second.artist, std::nullopt);
}

TEST(TagSuggestions, BatchOverGivenPathsFiltersByConfidence) {
    Stores s;
    s.stats_sql("INSERT INTO track_stats (path, title, artist) VALUES ('/Known.mp3', 'Known Title', 'Known Artist')");
    s.stats_sql("INSERT INTO track_stats (path, title) VALUES ('/noartist.mp3', 'No Artist')");
    s.add_library("/noartist.mp3", "Library Artist", std::nullopt, std::nullopt);
    s.add_library("/UNKNOWN.mp3", "From Library", "Pop", std::nullopt);
    FakeSuggester fake;
    fake.answers["/known.mp3"] = {sug("a", 0.9f), sug("b", 0.2f), sug("nan", std::numeric_limits<float>::quiet_NaN())};
    fake.answers["/noartist.mp3"] = {sug("c", 0.5f)};
    fake.answers["/unknown.mp3"] = {sug("d", 0.7f)};
    fake.answers["/low.mp3"] = {sug("e", 0.49f)};

    std::vector<std::string> paths{"/known.mp3", "/low.mp3", "/noartist.mp3", "/unknown.mp3"};
    auto r = suggest_tags_batch_with(fake.fn(), no_rated(), *s.stats, *s.library, paths, 200, std::nullopt, 1);
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& out = r.value();
    ASSERT_EQ(out.size(), 3u);
    // The statistics row is found ignoring case; the entry keeps the path as given.
    EXPECT_EQ(out[0].path, "/known.mp3");
    EXPECT_EQ(out[0].title, "Known Title");
    EXPECT_EQ(out[0].artist, "Known Artist");
    EXPECT_EQ(out[0].suggestions, std::vector<TagSuggestion>{sug("a", 0.9f)});
    EXPECT_EQ(out[1].path, "/noartist.mp3");
    EXPECT_EQ(out[1].title, "No Artist");
    EXPECT_EQ(out[1].artist, "Library Artist");
    EXPECT_EQ(out[2].path, "/unknown.mp3");
    EXPECT_EQ(out[2].title, std::nullopt);
    EXPECT_EQ(out[2].artist, "From Library");
    EXPECT_EQ(fake.calls.size(), 4u);  // /low.mp3 was asked, and left out

    auto all = suggest_tags_batch_with(fake.fn(), no_rated(), *s.stats, *s.library, paths, std::nullopt, 0.0f,
                                       std::nullopt);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all.value().size(), 4u);
    EXPECT_EQ(all.value()[0].suggestions.size(), 2u);  // NaN is dropped even at 0

    EXPECT_EQ(dump(json(out[2])), R"({"path":"/unknown.mp3","title":null,"artist":"From Library",)"
                                  R"("suggestions":[{"tag":"d","facet":"Genre","confidence":0.7,"reason":"weil"}]})");
}

TEST(TagSuggestions, BatchWithoutPathsTakesTheRatedTracks) {
    Stores s;
    FakeSuggester fake;
    fake.answers["/r.mp3"] = {sug("x", 0.8f)};
    std::vector<std::pair<int, std::uint32_t>> asked;
    RatedTracks rated = [&](std::uint8_t min, std::uint32_t limit) {
        asked.emplace_back(min, limit);
        return std::vector<SuggestionCandidate>{{"/r.mp3", "T", std::nullopt}, {"/s.mp3", std::nullopt, "A"}};
    };
    auto r = suggest_tags_batch_with(fake.fn(), rated, *s.stats, *s.library, std::nullopt, std::nullopt, std::nullopt,
                                     std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(asked, (std::vector<std::pair<int, std::uint32_t>>{{1, 5000}}));
    ASSERT_EQ(r.value().size(), 1u);
    EXPECT_EQ(r.value()[0].title, "T");

    ASSERT_TRUE(suggest_tags_batch_with(fake.fn(), rated, *s.stats, *s.library, std::nullopt, 3, 0.1f, 10).ok());
    EXPECT_EQ(asked.back(), (std::pair<int, std::uint32_t>{3, 10}));

    RatedTracks failing = [](std::uint8_t, std::uint32_t) -> std::vector<SuggestionCandidate> {
        throw sqlite::Error("no such column: rating", 1);
    };
    auto f = suggest_tags_batch_with(fake.fn(), failing, *s.stats, *s.library, std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error(), "no such column: rating");
}

TEST(TagSuggestions, APoisonedStatisticsLockEndsBothCommands) {
    Stores s;
    poison(*s.stats);
    FakeSuggester fake;
    auto one = suggest_tags_with(fake.fn(), *s.stats, *s.library, "/a.mp3");
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error(), "Database lock poisoned");
    auto batch = suggest_tags_batch_with(fake.fn(), no_rated(), *s.stats, *s.library,
                                         std::vector<std::string>{"/a.mp3"}, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_FALSE(batch.ok());
    EXPECT_EQ(batch.error(), "Database lock poisoned");
    EXPECT_TRUE(fake.calls.empty());
}

TEST(TagSuggestions, TagsAreTrimmedLowerCasedAndBounded) {
    std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Rock", "rock"},
        {"  rock \t", "rock"},
        {"\u00a0Ärger\u2003", "ärger"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {std::string(64, 'A'), std::string(64, 'a')},
        {std::string(65, 'a'), std::nullopt},
        // Counted in characters, as a tag typed on the desktop is: the suggester proposes
        // the user's own tags, and one of them must not be refused when accepted.
        {std::string(63, 'a') + "Ä", std::string(63, 'a') + "ä"},
        {std::string(56, 'O') + "ÄÄÄÄÄÄÄÄ", std::string(56, 'o') + "ä" "ä" "ä" "ä" "ä" "ä" "ä" "ä"},  // 72 bytes
        {std::string(64, 'a') + "Ä", std::nullopt},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(stored_user_tag(in), out) << '"' << in << '"';
}

TEST(TagSuggestions, ApplyStoresTheAcceptedTagsThroughTheCommand) {
    Stores s;
    test::TestApp app;
    app.state().manage(s.stats);
    std::string summer;  // 30 characters, 90 bytes
    for (int i = 0; i < 30; ++i) summer += "夏";
    auto a = test::invoke(app, "apply_tag_suggestions",
                          json{{"items", json::array({json{{"tags", {"Rock", " rock ", ""}}, {"path", "/a.mp3"}},
                                                      json::array({"/b.mp3", {std::string(65, 'x'), "Jazz", summer}})})}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value(), 4);
    EXPECT_EQ(s.stored_tags(), (std::vector<std::string>{"/a.mp3|rock", "/b.mp3|jazz", "/b.mp3|" + summer}));

    auto empty = test::invoke(app, "apply_tag_suggestions", json{{"items", json::array()}});
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value(), 0);

    auto bad = test::invoke(app, "apply_tag_suggestions", json{{"items", json::array({json{{"path", "/a.mp3"}}})}});
    EXPECT_FALSE(bad.ok);

    // A failing tag store ends the command; what was stored before stays.
    s.stats_sql("CREATE TRIGGER no_pop BEFORE INSERT ON track_tags WHEN new.tag = 'pop' "
                "BEGIN SELECT RAISE(ABORT, 'tag refused'); END");
    auto failed = test::invoke(app, "apply_tag_suggestions",
                               json{{"items", json::array({json{{"path", "/c.mp3"}, {"tags", {"Metal", "Pop", "Ska"}}}})}});
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.error(), "tag refused");
    EXPECT_EQ(s.stored_tags(), (std::vector<std::string>{"/a.mp3|rock", "/b.mp3|jazz", "/b.mp3|" + summer, "/c.mp3|metal"}));
}

// A stream whose address signs in with a user and password (a private station): its tags
// are kept under the address without them, and the proposals read the same row. Read
// under the signed address they proposed a tag the stream has, with the password in the
// reason of its folder.
TEST(TagSuggestions, AStreamSignedInByItsAddressGetsTheProposalsOfItsStoredRow) {
    Stores s;
    test::TestApp app;
    app.state().manage(s.stats);
    app.state().manage(s.library);
    const std::string signed_in = "http://fan:geheim@technobase.example/live";
    ASSERT_TRUE(test::invoke(app, "add_track_tag", json{{"path", signed_in}, {"tag", "Techno"}}).ok);
    ASSERT_EQ(s.stored_tags(), std::vector<std::string>{"http://technobase.example/live|techno"});
    const std::pair<const char*, json> requests[] = {
        {"suggest_tags", json{{"path", signed_in}}},
        {"suggest_tags_batch", json{{"paths", {signed_in}}, {"minConfidence", 0}}},
    };
    for (const auto& [command, args] : requests) {
        SCOPED_TRACE(command);
        auto r = test::invoke(app, command, std::optional<json>(args));
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.text.find("geheim"), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find("\"tag\":\"Techno\""), std::string::npos) << r.text;
    }
    // Another folder of the same station is proposed from its name alone.
    auto other = test::invoke(app, "suggest_tags", json{{"path", "http://fan:geheim@technobase.example/archiv/x.mp3"}});
    ASSERT_TRUE(other.ok) << other.text;
    EXPECT_EQ(other.value(), json::parse(R"([{"tag":"Techno","facet":"Genre","confidence":0.6,)"
                                         R"("reason":"Ordner „technobase.example“"}])"));
}
