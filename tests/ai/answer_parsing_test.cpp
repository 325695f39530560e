// Reading the chat model's answer back into suggestions, and the prompt texts.
#include <gtest/gtest.h>

#include "ai/metadata_suggestions.hpp"
#include "core/utf8.hpp"

namespace mavelin::ai {
namespace {

std::string parsed(std::string_view answer, std::vector<std::string> paths) {
    return dump(json(parse_ai_results(answer, paths)));
}

TEST(AiAnswer, CleaningCuttingAndShapes) {
    const std::vector<std::string> one{"/a.mp3"};
    const std::string found =
        R"([{"path":"/a.mp3","year":1999,"release_date":null,"album":"Alb","genre":null,"confidence":0.5,"error":null}])";
    const std::string unreadable =
        R"([{"path":"/a.mp3","year":null,"release_date":null,"album":null,"genre":null,"confidence":0.0,"error":"Antwort nicht lesbar"}])";
    const std::string none =
        R"([{"path":"/a.mp3","year":null,"release_date":null,"album":null,"genre":null,"confidence":0.0,"error":"Kein Ergebnis"}])";
    const std::string body = R"({"results":[{"index":0,"year":1999,"album":"Alb","confidence":0.5}]})";
    struct Case {
        std::string answer;
        const std::string& expected;
    };
    const Case cases[] = {
        {body, found},
        {"```json\n" + body + "\n```", found},
        {"```json```json" + body + "``````", found},
        {"Hier ist das Ergebnis:\n" + body + "\nViel Spaß!", found},
        {R"(Sure: [{"index":0,"year":1999,"album":"Alb","confidence":0.5}] done)", found},
        // Notes with brackets of their own around the data.
        {body + "\n\nHinweis: confidence liegt in {0..1}.", found},
        {"Ergebnis [1 Track]:\n" + body, found},
        {"Ergebnis [1 Track]:\n```json\n" + body + "\n```\n(siehe {index})", found},
        {R"(Für [0]: [{"index":0,"year":1999,"album":"Alb","confidence":0.5}] — Felder {year})", found},
        {"{Hinweis} " + body + " {Ende}", found},
        {"", unreadable},
        {"   ", unreadable},
        {"Keine Ahnung.", unreadable},
        {"{\"results\": [", unreadable},
        {"[1 Track] {\"results\": [", unreadable},
        {R"({"results":{"index":0}})", none},
        {R"({"other":[]})", none},
        {"42", none},
        {R"("text")", none},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.answer, one), c.expected) << c.answer;
}

TEST(AiAnswer, ElementsAndValues) {
    const std::vector<std::string> three{"/0", "/1", "/2"};
    auto s = parse_ai_results(R"({"results":[
        {"index":5,"year":2000},
        {"index":"1","year":2001},
        {"index":-1}, {"index":1.0}, "not an object", {"year":1},
        {"index":2,"year":"1999","release_date":"1999-05-02","album":"","genre":"Rock","confidence":1},
        {"index":0,"year":1999.0,"confidence":"high"},
        {"index":0,"year":4294967296,"genre":"Later wins","confidence":0.25}
    ]})",
                              three);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(dump(json(s[0])),
              R"({"path":"/0","year":null,"release_date":null,"album":null,"genre":"Later wins","confidence":0.25,"error":null})");
    EXPECT_EQ(s[1].error, "Kein Ergebnis");
    EXPECT_EQ(dump(json(s[2])),
              R"({"path":"/2","year":null,"release_date":"1999-05-02","album":null,"genre":"Rock","confidence":1.0,"error":null})");
    EXPECT_TRUE(parse_ai_results(R"({"results":[{"index":0}]})", {}).empty());
    // A model's 0 for "unknown" is no year: written, it would take the file's year away.
    const std::vector<std::string> one{"/a.mp3"};
    EXPECT_EQ(dump(json(parse_ai_results(R"({"results":[{"index":0,"year":0,"album":"Alb","confidence":0.5}]})", one))),
              R"([{"path":"/a.mp3","year":null,"release_date":null,"album":"Alb","genre":null,"confidence":0.5,"error":null}])");
}

// Told to write "YYYY-MM-DD", a model that knows only the year fills the rest with zeros
// or words; written, the file carries a month and a day that do not exist, or no date.
TEST(AiAnswer, ReleaseDatesAsFarAsTheModelKnowsThem) {
    const std::vector<std::string> one{"/a.mp3"};
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"1999-05-02", "1999-05-02"}, {"1999-00-00", "1999"}, {"1999-05-00", "1999-05"}, {"1999", "1999"},
        {"0000-00-00", std::nullopt}, {"unbekannt", std::nullopt}, {"null", std::nullopt}, {"ca. 1999", std::nullopt},
    };
    for (const auto& [answered, proposed] : cases) {
        const json answer{{"results", json::array({json{{"index", 0}, {"release_date", answered}, {"confidence", 0.5}}})}};
        const auto s = parse_ai_results(dump(answer), one);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].release_date, proposed) << answered;
        EXPECT_FALSE(s[0].error) << answered;
    }
}

// A date's year has four digits; a fifth makes it none for every reader, so a model's
// 19871 written into the file would take the year away.
TEST(AiAnswer, YearsAFileCanHold) {
    const std::vector<std::string> one{"/a.mp3"};
    const std::pair<json, std::optional<std::uint32_t>> cases[] = {
        {1999, 1999u}, {850, 850u}, {9999, 9999u}, {10000, std::nullopt}, {19871, std::nullopt}, {65535, std::nullopt},
    };
    for (const auto& [answered, proposed] : cases) {
        const json answer{{"results", json::array({json{{"index", 0}, {"year", answered}, {"confidence", 0.5}}})}};
        const auto s = parse_ai_results(dump(answer), one);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].year, proposed) << answered;
    }
}

// The tracks are numbered from 0; a model counting from 1 gave each track the proposals of
// the one before it (ticked, to be written into the wrong file) and lost the last one's. An
// index one past the last track shows that count, unless the answer also holds a 0.
TEST(AiAnswer, AnswerCountedFromOne) {
    const std::vector<std::string> three{"/0", "/1", "/2"};
    const auto albums = [&](std::string_view answer) {
        std::vector<std::optional<std::string>> out;
        for (const auto& s : parse_ai_results(answer, three)) out.push_back(s.album);
        return out;
    };
    using A = std::vector<std::optional<std::string>>;
    EXPECT_EQ(albums(R"({"results":[{"index":1,"album":"A0"},{"index":2,"album":"A1"},{"index":3,"album":"A2"}]})"),
              (A{"A0", "A1", "A2"}));
    EXPECT_EQ(albums(R"({"results":[{"index":1,"album":"A0"},{"index":3,"album":"A2"}]})"), (A{"A0", std::nullopt, "A2"}));
    // Counted from 0: an index past the end is the model's slip and is dropped alone.
    EXPECT_EQ(albums(R"({"results":[{"index":0,"album":"A0"},{"index":1,"album":"A1"},{"index":3,"album":"X"}]})"),
              (A{"A0", "A1", std::nullopt}));
    EXPECT_EQ(albums(R"({"results":[{"index":1,"album":"A1"},{"index":2,"album":"A2"}]})"), (A{std::nullopt, "A1", "A2"}));
    const std::vector<std::string> one{"/a.mp3"};
    const auto s = parse_ai_results(R"({"results":[{"index":1,"album":"Alb","confidence":0.5}]})", one);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].album, "Alb");
}

// An album or genre the model leaves blank or names as unknown in words stood ticked in the
// table and was written into the file as its album ("null", " ").
TEST(AiAnswer, AlbumsAndGenresTheModelDoesNotKnow) {
    const std::vector<std::string> one{"/a.mp3"};
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"Abbey Road", "Abbey Road"}, {"  Rock \n", "Rock"}, {" ", std::nullopt}, {"null", std::nullopt},
        {"NULL", std::nullopt},       {"None", std::nullopt}, {"unbekannt", std::nullopt}, {"Unknown", std::nullopt},
        {"n/a", std::nullopt},        {"Unknown Pleasures", "Unknown Pleasures"},
    };
    for (const auto& [answered, proposed] : cases) {
        const json result{{"index", 0}, {"album", answered}, {"genre", answered}, {"confidence", 0.5}};
        const json answer{{"results", json::array({result})}};
        const auto s = parse_ai_results(dump(answer), one);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].album, proposed) << answered;
        EXPECT_EQ(s[0].genre, proposed) << answered;
    }
}

// The table shows the confidence as round(100 × it) "%": a model that answers in percent
// (85) or out of range showed "8500%" or "-50%" beside its proposals.
TEST(AiAnswer, ConfidenceAsAShare) {
    const std::vector<std::string> one{"/a.mp3"};
    const std::pair<json, double> cases[] = {
        {0.85, 0.85}, {0, 0.0}, {1, 1.0}, {85, 0.85}, {100, 1.0}, {250, 1.0}, {-0.5, 0.0}, {-20, 0.0},
    };
    for (const auto& [answered, share] : cases) {
        const json answer{{"results", json::array({json{{"index", 0}, {"album", "Alb"}, {"confidence", answered}}})}};
        const auto s = parse_ai_results(dump(answer), one);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_DOUBLE_EQ(s[0].confidence, share) << answered;
    }
}

TEST(AiPrompt, FieldsAndTrackLines) {
    using V = std::vector<std::string>;
    EXPECT_EQ(wanted_fields_text(V{"genre", "year"}), "year, genre");
    EXPECT_EQ(wanted_fields_text(V{"album", "album", "Genre"}), "album");
    EXPECT_EQ(wanted_fields_text(V{}), "year, release_date, album, genre");
    EXPECT_EQ(wanted_fields_text(V{"YEAR", "bpm"}), "year, release_date, album, genre");
    const std::vector<TrackLine> tracks{{"A \"B\"", "T", ""}, {"", "", ""}};
    EXPECT_EQ(suggestion_user_text("year, genre", tracks),
              "Gewünschte Felder: year, genre.\nTracks:\n0: artist=\"A \"B\"\" title=\"T\" album=\"\"\n"
              "1: artist=\"\" title=\"\" album=\"\"\n");
    EXPECT_TRUE(kSuggestionSystemText.starts_with("Du bist ein präziser Musik-Metadaten-Experte. "));
    EXPECT_TRUE(kSuggestionSystemText.ends_with(" Keine Erklärungen, nur das JSON."));
    EXPECT_NE(kSuggestionSystemText.find(R"({"results":[{"index":<n>,"year":<u16|null>,"release_date":"YYYY-MM-DD"|null,)"
                                         R"("album":<string|null>,"genre":<string|null>,"confidence":<0..1>}]}. "year" ist)"),
              std::string_view::npos);
}

// A broken file's tag may hold kilobytes (a whole lyric as the title); sent whole, one such
// track overflows the model's context and the batch's answer, or its instructions, are lost.
TEST(AiPrompt, LongTagsAreCutSoTheBatchStaysSmall) {
    const std::string lyric = "Ünter" + std::string(100'000, 'x');
    std::string many;
    for (int i = 0; i < 3'000; ++i) many += "ä";
    const std::vector<TrackLine> tracks{{many, lyric, lyric}, {"A", "T", "Alb"}};
    const std::string text = suggestion_user_text("year", tracks);
    EXPECT_LT(text.size(), 2'000u);
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_NE(text.find("0: artist=\"ääää"), std::string::npos);
    EXPECT_NE(text.find(" title=\"Ünterxxxx"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n1: artist=\"A\" title=\"T\" album=\"Alb\"\n")) << text.substr(text.size() - 80);
}

}  // namespace
}  // namespace mavelin::ai
