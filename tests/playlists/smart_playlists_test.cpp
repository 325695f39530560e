// Smart playlists: reading and writing rule trees, the compiler's texts and parameters, and
// the four commands end to end through the dispatch, with the sync hooks recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "core/json_decode.hpp"
#include "lib/sqlite/folded_like.hpp"
#include "playlists/smart_playlist_rules.hpp"
#include "playlists/smart_playlists.hpp"
#include "stats/audio_hash.hpp"
#include "stats/stand_in_build.hpp"
#include "stats/stats_fixture.hpp"
#include "stats/sync_recorder.hpp"
#include "support/test_app.hpp"
#include "sync/sync_hooks.hpp"
#include "tags/user_tags.hpp"

namespace mavelin::playlists {
namespace {

using mavelin::test::invoke;
using mavelin::test::TempDir;
using mavelin::test::TestApp;
using namespace mavelin::stats::test;

using mavelin::playlists::test::cond;
using mavelin::playlists::test::group;
using mavelin::playlists::test::playlist;

std::string param_text(const SqlParam& p) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
                return "'" + v + "'";
            else if constexpr (std::is_same_v<T, double>)
                return fmt::format("{:.1f}d", v);
            else
                return std::to_string(v);
        },
        p);
}

// A tree of `depth` nested AND groups around one rating condition.
json nested(std::size_t depth) {
    json node = cond("rating", ">=", 1);
    for (std::size_t i = 0; i < depth; ++i) node = group("AND", json::array({std::move(node)}));
    return node;
}

// ------------------------------------------------------------------ reading and writing

TEST(RuleTrees, WrittenCompactWithKindFirstAndUnknownKeysDropped) {
    auto node = decode_rule_node(json::parse(
        R"({"children":[{"value":4,"op":">=","field":"rating","kind":"cond","note":"x"}],"op":"and","kind":"group"})"));
    EXPECT_EQ(encode_rule_node(node),
              R"({"kind":"group","op":"and","children":[{"kind":"cond","field":"rating","op":">=","value":4}]})");
    // The positional forms read the same tree.
    auto positional = decode_rule_node(json::parse(R"(["group","and",[["cond","rating",">=",4]]])"));
    EXPECT_EQ(encode_rule_node(positional), encode_rule_node(node));
}

TEST(RuleTrees, ReadingRefusesWithTheReadersTexts) {
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"op":"AND","children":[]})", "missing field `kind`"},
        {R"({"kind":"both","op":"AND"})", "unknown variant `both`, expected `group` or `cond`"},
        {R"({"kind":"group","op":"AND"})", "missing field `children`"},
        {R"({"kind":"cond","field":"rating","op":">="})", "missing field `value`"},
        {R"({"kind":"cond","field":7,"op":">=","value":1})", "invalid type: integer `7`, expected a string"},
        {R"({"kind":"group","op":"AND","children":{}})", "invalid type: map, expected a sequence"},
        {R"("rating")", "invalid type: string \"rating\", expected a rule node"},
    };
    for (const auto& c : cases) {
        try {
            decode_rule_node(json::parse(c.json));
            ADD_FAILURE() << c.json << " decoded";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.json;
        }
    }
    EXPECT_THROW(decode_rule_node_text(R"({"kind":"cond","kind":"cond","field":"a","op":"=","value":1})"), Error);
    EXPECT_THROW(decode_rule_node_text("{"), Error);
}

TEST(RuleTrees, DeepTreesAreRefusedWhileReadingButDepthSevenReachesTheCompiler) {
    // 100,000 levels as text: neither the reader, the tree nor the writer may recurse that deep.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += R"({"kind":"group","op":"AND","children":[)";
    deep += R"({"kind":"cond","field":"rating","op":">=","value":1})";
    for (int i = 0; i < 100000; ++i) deep += "]}";
    try {
        decode_rule_node_text(deep);
        ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "recursion limit exceeded");
    }
    // The same bound for a condition's value.
    std::string deep_value = R"({"kind":"cond","field":"rating","op":">=","value":)" + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    EXPECT_THROW(decode_rule_node_text(deep_value), Error);

    auto compiled = compile_to_sql(playlist(nested(6)));
    EXPECT_TRUE(compiled.ok());
    compiled = compile_to_sql(playlist(nested(7)));
    ASSERT_FALSE(compiled.ok());
    EXPECT_EQ(compiled.error(), "Regelbaum zu tief (>6)");
}

TEST(RuleTrees, DefinitionsDecodeTheirIntegersStrictly) {
    auto decode = [](const char* text) -> std::string {
        SmartPlaylist sp;
        auto e = decode_value(json::parse(text), sp);
        return e ? *e : "ok";
    };
    const char* rules = R"({"kind":"group","op":"AND","children":[]})";
    EXPECT_EQ(decode(fmt::format(R"({{"name":"a","rules":{},"order_by":"random","limit_n":-5}})", rules).c_str()), "ok");
    EXPECT_EQ(decode(fmt::format(R"({{"name":"a","rules":{},"order_by":"random","limit_n":20.5}})", rules).c_str()),
              "invalid type: floating point `20.5`, expected i64");
    EXPECT_EQ(decode(fmt::format(R"({{"name":"a","rules":{},"order_by":"random","id":18446744073709551615}})", rules)
                         .c_str()),
              "invalid value: integer `18446744073709551615`, expected i64");
    EXPECT_EQ(decode(fmt::format(R"({{"name":"a","rules":{}}})", rules).c_str()), "missing field `order_by`");
    EXPECT_EQ(decode(fmt::format(R"([null,"a",{},null,"random",null,null])", rules).c_str()), "ok");
    EXPECT_EQ(decode(fmt::format(R"([null,"a",{}])", rules).c_str()),
              "invalid length 3, expected struct SmartPlaylist with 7 elements");
}

// ------------------------------------------------------------------ the compiler

TEST(RuleCompiler, CompilesEachFormAsItsTablesSay) {
    struct Case {
        json rules;
        std::string where;  // the condition text, or the error
        std::string params;
    };
    const std::vector<Case> cases = {
        {group("AND", json::array()), "(1=1)", ""},
        {group("xor", json::array()), "(1=1)", ""},
        {group("xor", json::array({cond("rating", ">", 1)})), "error: unbekannter Logik-Operator 'XOR'", ""},
        {group("or", json::array({cond("rating", ">=", 4), cond("play_count", "<", 2)})),
         "((+ts.rating >= ?1) OR (+ts.play_count < ?2))", "4 2"},
        {cond("Rating", "=", 1), "error: unbekanntes Feld 'Rating'", ""},
        {cond("rating", "=", "4"), "error: Feld 'rating' erwartet ganze Zahl", ""},
        {cond("rating", "=", 3.7), "(ts.rating = ?1)", "3"},
        {cond("rating", "=", -2.5), "(ts.rating = ?1)", "-2"},
        {cond("play_count", "=", 1e30), "(ts.play_count = ?1)", "9223372036854775807"},
        {cond("play_count", "=", -1e30), "(ts.play_count = ?1)", "-9223372036854775808"},
        {cond("play_count", "=", json(18446744073709551615ull)), "(ts.play_count = ?1)", "9223372036854775807"},
        {cond("duration", ">", 200), "(+NULLIF(ts.duration, 0) > ?1)", "200.0d"},
        {cond("duration", ">", "x"), "error: Feld 'duration' erwartet Zahl", ""},
        {cond("title", "contains", "a%b"), "(COALESCE(ts.title, '') LIKE ?1)", "'%a%b%'"},
        {cond("title", "like", "A_"), "(COALESCE(ts.title, '') LIKE ?1)", "'A_'"},
        {cond("artist", "=", 3), "error: Feld 'artist' erwartet Text", ""},
        {cond("rating", "like", 3), "error: Operator 'like' nicht erlaubt für Feld 'rating'", ""},
        {cond("title", ">", "a"), "error: Operator '>' nicht erlaubt für Feld 'title'", ""},
        {cond("rating", "=", nullptr), "error: Feld 'rating' erwartet ganze Zahl", ""},
        {cond("tag", "has", " Rock "),
         "ts.path IN (SELECT tt.path FROM track_tags tt WHERE tt.tag = ?1 AND tt.deleted_at IS NULL)", "'rock'"},
        {cond("tag", "!=", "ÄRGER"),
         "NOT EXISTS (SELECT 1 FROM track_tags tt WHERE tt.path = ts.path AND tt.tag IN (?1, ?2) AND tt.deleted_at IS "
         "NULL)",
         "'ärger' 'a\u0308rger'"},
        {cond("tag", "=", "   "), "error: leerer Tag-Wert", ""},
        {cond("tag", "=", 5), "error: Tag-Regel braucht String-Wert", ""},
        {cond("tag", "contains", "rock"), "error: unbekannter Tag-Operator 'contains'", ""},
        {cond("ai_lyrics_language", "=", " DE "),
         "EXISTS (SELECT 1 FROM ai_lyrics al WHERE al.track_path = ts.path AND lower(al.language_detected) = ?1)",
         "'de'"},
        {cond("ai_lyrics_language", "=", ""),
         "EXISTS (SELECT 1 FROM ai_lyrics al WHERE al.track_path = ts.path AND lower(al.language_detected) = ?1)",
         "''"},
        {cond("ai_lyrics_language", "like", "de"), "error: Sprache-Operator 'like' nicht erlaubt", ""},
        {cond("ai_lyrics_language", "=", true), "error: Sprache muss Text sein", ""},
    };
    for (const auto& c : cases) {
        std::vector<SqlParam> params;
        auto where = rule_to_sql(decode_rule_node(c.rules), params, 0);
        std::string got = where.ok() ? where.value() : "error: " + where.error();
        EXPECT_EQ(got, c.where) << c.rules.dump();
        if (!where.ok()) continue;
        std::string p;
        for (const auto& v : params) p += (p.empty() ? "" : " ") + param_text(v);
        EXPECT_EQ(p, c.params) << c.rules.dump();
    }
}

TEST(RuleCompiler, ChecksTreeThenParametersThenSortThenLimit) {
    json many = json::array();
    for (int i = 0; i < 129; ++i) many.push_back(cond("rating", ">=", i));
    auto q = compile_to_sql(playlist(group("AND", many), "Random", 0));
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error(), "zu viele Parameter (129) — breche ab");
    many.erase(many.size() - 1);
    EXPECT_TRUE(compile_to_sql(playlist(group("AND", many))).ok());
    // A text with an accented letter is looked for in both its spellings, yet it stays the one
    // value the user gave: 128 such conditions compile, and 129 are counted as 129.
    json accented = json::array();
    for (int i = 0; i < 129; ++i) accented.push_back(cond("artist", "=", fmt::format("Beyonc\u00e9 {}", i)));
    q = compile_to_sql(playlist(group("OR", accented)));
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error(), "zu viele Parameter (129) — breche ab");
    accented.erase(accented.size() - 1);
    EXPECT_TRUE(compile_to_sql(playlist(group("OR", accented))).ok());

    q = compile_to_sql(playlist(group("AND", json::array()), "Random", 0));
    ASSERT_FALSE(q.ok());
    EXPECT_EQ(q.error(), "unbekannte Sortierung 'Random'");
    for (std::int64_t bad : {0, 10001, -5}) {
        q = compile_to_sql(playlist(group("AND", json::array()), "rating", bad));
        ASSERT_FALSE(q.ok());
        EXPECT_EQ(q.error(), "limit_n muss zwischen 1 und 10000 liegen");
    }
    q = compile_to_sql(playlist(group("AND", json::array()), "recently_rated", 10000));
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q.value().sql,
              "SELECT ts.path, ts.title, ts.artist, ts.album, ts.rating, ts.play_count, ts.last_played, ts.duration, "
              "ts.rating_updated_at FROM track_stats ts WHERE (1=1) ORDER BY ts.rating_updated_at IS NULL, "
              "ts.rating_updated_at DESC, ts.rating DESC, ts.path LIMIT 10000");
    q = compile_to_sql(playlist(group("AND", json::array()), ""));
    ASSERT_TRUE(q.ok());
    EXPECT_TRUE(q.value().sql.ends_with(" ORDER BY RANDOM()"));
}

// ------------------------------------------------------------------ the commands

struct Commands {
    TempDir dir;
    std::shared_ptr<stats::StatsDatabase> db = open_store(dir);
    TestApp app;
    Commands() { app.state().manage(db); }

    mavelin::test::Answer save(json sp) { return invoke(app, "smart_playlist_save", json{{"sp", std::move(sp)}}); }
    static json def(std::string name, json rules, std::string order_by = "rating") {
        return json{{"name", std::move(name)}, {"rules", std::move(rules)}, {"order_by", std::move(order_by)}};
    }
    // The paths an unsaved list of `rule` holds, sorted.
    std::vector<std::string> matching(const json& rule) {
        auto got = invoke(app, "smart_playlist_evaluate", json{{"inline", def("x", rule, "title")}});
        EXPECT_TRUE(got.ok) << got.text;
        std::vector<std::string> out;
        if (!got.ok) return out;
        for (const auto& t : got.value()) out.push_back(t["path"]);
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(SmartPlaylistCommands, SaveRenameAndUnknownIdReportToSyncOnlyWhatWasStored) {
    auto& sync = stats::test::SyncRecorder::instance();
    Commands s;
    sync.take();
    const json rated = cond("rating", ">=", 4);

    auto blank = s.save(Commands::def(" \u00a0 ", rated));
    EXPECT_EQ(blank.error(), "Name darf nicht leer sein");
    EXPECT_EQ(s.save(Commands::def("x", cond("Rating", "=", 1))).error(), "unbekanntes Feld 'Rating'");
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM smart_playlists"), 0);
    EXPECT_TRUE(sync.take().empty());

    auto first = s.save(Commands::def("Gute", rated));
    ASSERT_TRUE(first.ok) << first.text;
    const std::int64_t id = first.value().get<std::int64_t>();
    const auto created = text(*s.db, "SELECT created_at FROM smart_playlists");
    ASSERT_TRUE(created);
    EXPECT_TRUE(created->ends_with("+00:00")) << *created;
    EXPECT_EQ(sync.take(), std::vector<std::string>{"smart playlist:Gute"});

    // The same name without an id replaces the rules and keeps id and created_at.
    auto again = s.save(Commands::def("Gute", cond("rating", ">=", 5), "play_count"));
    EXPECT_EQ(again.value().get<std::int64_t>(), id);
    EXPECT_EQ(text(*s.db, "SELECT rules_json || '|' || order_by || '|' || created_at FROM smart_playlists"),
              R"({"kind":"cond","field":"rating","op":">=","value":5}|play_count|)" + *created);
    sync.take();

    // Only letter case and blanks change: a rename without a deletion.
    json renamed = Commands::def(" GUTE ", rated);
    renamed["id"] = id;
    ASSERT_TRUE(s.save(renamed).ok);
    EXPECT_EQ(sync.take(), std::vector<std::string>{"smart playlist: GUTE "});
    // A real rename reports the old name deleted, then the new one saved.
    renamed["name"] = "Beste";
    ASSERT_TRUE(s.save(renamed).ok);
    EXPECT_EQ(sync.take(), (std::vector<std::string>{"smart playlist:- GUTE ", "smart playlist:Beste"}));

    // A rename onto another playlist's name fails and reports nothing.
    ASSERT_TRUE(s.save(Commands::def("andere", rated)).ok);
    sync.take();
    renamed["name"] = "andere";
    auto clash = s.save(renamed);
    EXPECT_TRUE(clash.error().starts_with("Update fehlgeschlagen: UNIQUE constraint failed")) << clash.text;
    EXPECT_TRUE(sync.take().empty());

    // An id with no row is refused rather than reported as saved.
    renamed["id"] = id + 100;
    renamed["name"] = "neu";
    auto unknown = s.save(renamed);
    EXPECT_TRUE(unknown.error().starts_with("Update fehlgeschlagen: ")) << unknown.text;
    EXPECT_TRUE(sync.take().empty());
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM smart_playlists WHERE name = 'neu'"), 0);

    ASSERT_TRUE(invoke(s.app, "smart_playlist_delete", json{{"id", id}}).ok);
    EXPECT_EQ(sync.take(), std::vector<std::string>{"smart playlist:-Beste"});
    ASSERT_TRUE(invoke(s.app, "smart_playlist_delete", json{{"id", id}}).ok);
    EXPECT_TRUE(sync.take().empty());
}

// Paired devices hold one playlist per name key: going from here, "chill" beside "Chill"
// leaves "Chill" told again as saved, where a deletion would take it off every other device;
// only the last one's going is a deletion. A rename away from the shared key does the same.
TEST(SmartPlaylistCommands, APlaylistGoneBesideOneOfTheSameNameKeyKeepsThatOneOnPairedDevices) {
    auto& sync = stats::test::SyncRecorder::instance();
    Commands s;
    const json rated = cond("rating", ">=", 4);
    ASSERT_TRUE(s.save(Commands::def("Chill", rated)).ok);
    auto lower = s.save(Commands::def("chill ", cond("rating", ">=", 5)));
    auto other = s.save(Commands::def("CHILL", rated));
    ASSERT_TRUE(lower.ok && other.ok);
    sync.take();

    json renamed = Commands::def("Jazz", rated);
    renamed["id"] = other.value().get<std::int64_t>();
    ASSERT_TRUE(s.save(renamed).ok);
    EXPECT_EQ(sync.take(), (std::vector<std::string>{"smart playlist:chill ", "smart playlist:Jazz"}));
    ASSERT_TRUE(invoke(s.app, "smart_playlist_delete", json{{"id", lower.value().get<std::int64_t>()}}).ok);
    EXPECT_EQ(sync.take(), std::vector<std::string>{"smart playlist:Chill"});
    const auto last = count(*s.db, "SELECT id FROM smart_playlists WHERE name = 'Chill'");
    ASSERT_TRUE(invoke(s.app, "smart_playlist_delete", json{{"id", last}}).ok);
    EXPECT_EQ(sync.take(), std::vector<std::string>{"smart playlist:-Chill"});
}

// Saves and deletions beside the background build of the query structures (a stand-in on
// a second connection) wait for its step under way, not for the busy time-out: unannounced,
// a deletion was often refused with "database is locked" and the playlist stayed listed.
TEST(SmartPlaylistCommands, SavesAndDeletionsBesideTheBackgroundBuildGoBeforeItsNextStep) {
    Commands s;
    StandInBuild build(*s.db, s.dir.path());
    std::int64_t id = 0;
    build.expect_within_a_few_steps("save", [&] {
        auto saved = s.save(Commands::def("Gute", cond("rating", ">=", 4)));
        ASSERT_TRUE(saved.ok) << saved.text;
        id = saved.value();
    });
    build.expect_within_a_few_steps("rename", [&] {
        json renamed = Commands::def("Beste", cond("rating", ">=", 5));
        renamed["id"] = id;
        auto a = s.save(renamed);
        EXPECT_TRUE(a.ok) << a.text;
    });
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM smart_playlists WHERE name = 'Beste'"), 1);
    build.expect_within_a_few_steps("delete", [&] {
        auto a = invoke(s.app, "smart_playlist_delete", json{{"id", id}});
        EXPECT_TRUE(a.ok) << a.text;
    });
    build.stop();
    EXPECT_EQ(invoke(s.app, "smart_playlist_list").text, "[]");
}

TEST(SmartPlaylistCommands, WithoutSyncContextSavesAndDeletesTouchNoSyncTable) {
    if (sync::sync_context_set()) GTEST_SKIP() << "another test of this process installed the sync context";
    Commands s;
    auto saved = s.save(Commands::def("a", cond("rating", ">=", 1)));
    ASSERT_TRUE(saved.ok) << saved.text;
    ASSERT_TRUE(invoke(s.app, "smart_playlist_delete", json{{"id", saved.value()}}).ok);
    EXPECT_EQ(count(*s.db, "SELECT COUNT(*) FROM smart_playlists"), 0);
}

// The store keeps 0 for a length it does not know (a track rated before it was ever played,
// a play whose length the player had not read yet). Such a track is no "shorter than two
// minutes" track; "is not 300 s" keeps it, and "= 0" asks for exactly those.
TEST(SmartPlaylistCommands, ALengthTheStoreDoesNotKnowIsNoLength) {
    Commands s;
    add_track(*s.db, "/m/short.mp3", 1, 0, ", duration", ", 100.0");
    add_track(*s.db, "/m/long.mp3", 1, 0, ", duration", ", 300.0");
    add_track(*s.db, "/m/unread.mp3", 1, 0, ", duration", ", 0.0");
    add_track(*s.db, "/m/null.mp3", 1, 0, ", duration", ", NULL");
    ASSERT_TRUE(invoke(s.app, "set_track_rating", json{{"path", "/m/rated.mp3"}, {"rating", 4}}).ok);
    using Paths = std::vector<std::string>;
    const Paths unknown{"/m/null.mp3", "/m/rated.mp3", "/m/unread.mp3"};
    const std::tuple<const char*, double, Paths> cases[] = {
        {"<", 120, {"/m/short.mp3"}},
        {"<=", 300, {"/m/long.mp3", "/m/short.mp3"}},
        {">", 0, {"/m/long.mp3", "/m/short.mp3"}},
        {">=", 100, {"/m/long.mp3", "/m/short.mp3"}},
        {"=", 300, {"/m/long.mp3"}},
        {"!=", 300, {"/m/null.mp3", "/m/rated.mp3", "/m/short.mp3", "/m/unread.mp3"}},
        {"=", 0, unknown},
        {"!=", 0, {"/m/long.mp3", "/m/short.mp3"}},
    };
    for (const auto& [op, value, want] : cases) {
        SCOPED_TRACE(fmt::format("duration {} {}", op, value));
        EXPECT_EQ(s.matching(cond("duration", op, value)), want);
    }
    // Under a negated group's sibling the same holds: "short or of unknown length".
    EXPECT_EQ(s.matching(group("OR", json::array({cond("duration", "<", 120), cond("duration", "=", 0)}))),
              (Paths{"/m/null.mp3", "/m/rated.mp3", "/m/short.mp3", "/m/unread.mp3"}));
}

// A rating or play count an upgrade or an import left NULL is none: the list holds such a
// track, unrated and unplayed, beside the others instead of failing as a whole.
TEST(SmartPlaylistCommands, ARatingOrPlayCountStoredAsNullListsAsNone) {
    Commands s;
    add_track(*s.db, "/m/rated.mp3", 3, 4);
    exec(*s.db, "INSERT INTO track_stats (path, play_count, rating) VALUES ('/m/unrated.mp3', 2, NULL), "
                "('/m/unplayed.mp3', NULL, 3)");
    for (const char* order : {"rating", "title", "play_count"}) {
        SCOPED_TRACE(order);
        auto got = invoke(s.app, "smart_playlist_evaluate",
                          json{{"inline", Commands::def("x", cond("title", "!=", "zzz"), order)}});
        ASSERT_TRUE(got.ok) << got.text;
        std::map<std::string, std::pair<json, json>> by_path;
        for (const auto& t : got.value()) by_path[t["path"]] = {t["rating"], t["play_count"]};
        EXPECT_EQ(by_path, (std::map<std::string, std::pair<json, json>>{{"/m/rated.mp3", {4, 3}},
                                                                         {"/m/unrated.mp3", {0, 2}},
                                                                         {"/m/unplayed.mp3", {3, 0}}}));
    }
}

// An accented letter written as one character or as the base letter and a combining mark
// is the same text: a text rule finds, or leaves out, both spellings by either one typed.
TEST(SmartPlaylistCommands, TextRulesTakeAnAccentedLetterInBothSpellings) {
    Commands s;
    const std::string composed = "Bj\u00f6rk", decomposed = "Bjo\u0308rk";
    add_track(*s.db, "/m/a.mp3", 1, 5, ", artist", ", '" + composed + "'");
    add_track(*s.db, "/m/b.mp3", 1, 5, ", artist", ", '" + decomposed + "'");
    add_track(*s.db, "/m/c.mp3", 1, 5, ", artist", ", 'Bjork'");
    auto paths = [&](const json& rule) { return s.matching(rule); };
    const std::vector<std::string> both{"/m/a.mp3", "/m/b.mp3"}, plain{"/m/c.mp3"};
    for (const auto& typed : {composed, decomposed}) {
        EXPECT_EQ(paths(cond("artist", "=", typed)), both) << typed;
        EXPECT_EQ(paths(cond("artist", "contains", typed.substr(0, typed.size() - 2))), both) << typed;
        EXPECT_EQ(paths(cond("artist", "!=", typed)), plain) << typed;
    }
    // "like" is the user's own pattern and stays as written.
    EXPECT_EQ(paths(cond("artist", "like", composed)), (std::vector<std::string>{"/m/a.mp3"}));
}

// "Titel (A→Z)" is the alphabet's order whatever letter case a title begins with: "bad guy"
// stands between "Alpha" and "Delta", not behind "Zombie"; titles alike but for their case
// stand capitals first, as written.
TEST(SmartPlaylistCommands, TitleOrderIgnoresTheLetterCase) {
    Commands s;
    const char* titles[] = {"Zombie", "bad guy", "Delta", "alpha", "Alpha", "ÉTÉ", "été"};
    for (std::size_t i = 0; i < std::size(titles); ++i)
        add_track(*s.db, fmt::format("/m/{}.mp3", i), 1, 3, ", title", fmt::format(", '{}'", titles[i]));
    for (const std::optional<std::int64_t> limit : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{4}}) {
        json def = Commands::def("x", group("AND", json::array()), "title");
        if (limit) def["limit_n"] = *limit;
        auto got = invoke(s.app, "smart_playlist_evaluate", json{{"inline", def}});
        ASSERT_TRUE(got.ok) << got.text;
        std::vector<std::string> order;
        for (const auto& t : got.value()) order.push_back(t["title"]);
        std::vector<std::string> want{"Alpha", "alpha", "bad guy", "Delta", "Zombie", "ÉTÉ", "été"};
        if (limit) want.resize(static_cast<std::size_t>(*limit));
        EXPECT_EQ(order, want);
    }
}

// A tag typed on a Mac keeps its accent as a combining mark: the tag rule typed either way
// finds it beside the one-character spelling, and "nicht vorhanden" leaves out both.
TEST(SmartPlaylistCommands, TagRulesTakeAnAccentedTagInBothSpellings) {
    Commands s;
    const std::string composed = "\u00c4rger", decomposed = "A\u0308rger";
    add_track(*s.db, "/m/a.mp3", 1, 5);
    add_track(*s.db, "/m/b.mp3", 1, 5);
    add_track(*s.db, "/m/c.mp3", 1, 5);
    ASSERT_TRUE(invoke(s.app, "add_track_tag", json{{"path", "/m/a.mp3"}, {"tag", composed}}).ok);
    ASSERT_TRUE(invoke(s.app, "add_track_tag", json{{"path", "/m/b.mp3"}, {"tag", decomposed}}).ok);
    ASSERT_TRUE(invoke(s.app, "add_track_tag", json{{"path", "/m/c.mp3"}, {"tag", "arger"}}).ok);
    const std::vector<std::string> both{"/m/a.mp3", "/m/b.mp3"}, plain{"/m/c.mp3"};
    for (const auto& typed : {composed, decomposed}) {
        SCOPED_TRACE(typed);
        EXPECT_EQ(s.matching(cond("tag", "has", typed)), both);
        EXPECT_EQ(s.matching(cond("tag", "!has", " " + typed)), plain);
    }
    EXPECT_EQ(s.matching(cond("tag", "has", "arger")), plain);
}

// The recently rated list searches through "contains": a letter outside ASCII is found in
// any case and spelling, ß as the ss of its capitals and an apostrophe however it is written,
// as the library's own search finds it.
TEST(SmartPlaylistCommands, ContainsIgnoresTheCaseOfEveryLetter) {
    Commands s;
    add_track(*s.db, "/m/a.mp3", 1, 5, ", artist", ", 'Die \u00c4rzte'");
    add_track(*s.db, "/m/b.mp3", 1, 5, ", artist", ", 'DIE A\u0308RZTE'");
    add_track(*s.db, "/m/c.mp3", 1, 5, ", artist", ", '\u00c9T\u00c9 \u03a3\u039f\u03a6\u039f\u03a3'");
    add_track(*s.db, "/m/d.mp3", 1, 5, ", artist", ", 'Arzte'");
    add_track(*s.db, "/m/e.mp3", 1, 5, ", artist", ", 'Stra\u00dfe'");
    add_track(*s.db, "/m/f.mp3", 1, 5, ", artist", ", 'STRASSE'");
    add_track(*s.db, "/m/g.mp3", 1, 5, ", artist", ", 'Sin\u00e9ad O\u2019Connor'");
    const std::vector<std::string> aerzte{"/m/a.mp3", "/m/b.mp3"}, ete{"/m/c.mp3"}, strasse{"/m/e.mp3", "/m/f.mp3"},
        oconnor{"/m/g.mp3"}, none{};
    struct Case {
        const char* typed;
        const std::vector<std::string>& found;
    } cases[] = {
        {"\u00e4rzte", aerzte},         {"a\u0308rzte", aerzte}, {"\u00c4RZTE", aerzte}, {"die \u00e4r%e", aerzte},
        {"\u00e9t\u00e9 \u03c3\u03bf\u03c6\u03bf\u03c2", ete}, {"\u00e9t_ \u03c3", ete}, {"\u00f6rzte", none},
        {"stra\u00dfe", strasse}, {"Strasse", strasse}, {"strase", none},
        {"o'connor", oconnor},          {"O\u00b4CONNOR", oconnor},  // any apostrophe for the typographic one
    };
    for (const auto& c : cases) EXPECT_EQ(s.matching(cond("artist", "contains", c.typed)), c.found) << c.typed;
}

TEST(SmartPlaylistCommands, ListsInByteOrderWithKeysInOrder) {
    Commands s;
    EXPECT_EQ(invoke(s.app, "smart_playlist_list", json::object()).text, "[]");
    ASSERT_TRUE(s.save(Commands::def("alpha", group("AND", json::array()))).ok);
    json limited = Commands::def("Beta", group("AND", json::array()));
    limited["limit_n"] = 5;
    ASSERT_TRUE(s.save(limited).ok);
    auto list = invoke(s.app, "smart_playlist_list", json::object()).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["name"], "Beta");
    EXPECT_EQ(list[0]["limit_n"], 5);
    EXPECT_TRUE(list[1]["limit_n"].is_null());
    std::vector<std::string> keys;
    for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "rules_json", "limit_n", "order_by", "created_at",
                                              "updated_at"}));
    EXPECT_EQ(list[1]["rules_json"], R"({"kind":"group","op":"AND","children":[]})");
}

TEST(SmartPlaylistCommands, EvaluatesSavedOrInlineDefinitionsWithTheirTexts) {
    Commands s;
    add_track(*s.db, "/m/a.mp3", 3, 5, ", title, duration", ", 'A', NULL");
    add_track(*s.db, "/m/b.mp3", 9, 4);
    add_track(*s.db, "/m/c.mp3", 1, 1);
    exec(*s.db, "INSERT INTO track_tags (path, tag, created_at) VALUES ('/m/c.mp3', 'rock', 'x')");
    exec(*s.db, "INSERT INTO track_tags (path, tag, created_at, deleted_at) VALUES ('/m/b.mp3', 'rock', 'x', 'y')");

    auto saved = s.save(Commands::def("gut", cond("rating", ">=", 4)));
    const std::int64_t id = saved.value().get<std::int64_t>();
    auto tracks = invoke(s.app, "smart_playlist_evaluate",
                         json{{"id", id}, {"inline", Commands::def("x", cond("rating", "<", 2))}});
    ASSERT_TRUE(tracks.ok) << tracks.text;
    EXPECT_EQ(tracks.text,
              R"([{"path":"/m/a.mp3","title":"A","artist":null,"album":null,"rating":5,"play_count":3,)"
              R"("last_played":null,"duration":0.0,"rating_updated_at":null},)"
              R"({"path":"/m/b.mp3","title":null,"artist":null,"album":null,"rating":4,"play_count":9,)"
              R"("last_played":null,"duration":0.0,"rating_updated_at":null}])");

    // A removed tag no longer counts.
    auto tagged = invoke(s.app, "smart_playlist_evaluate", json{{"inline", Commands::def("x", cond("tag", "=", "Rock"))}});
    ASSERT_EQ(tagged.value().size(), 1u);
    EXPECT_EQ(tagged.value()[0]["path"], "/m/c.mp3");
    // A tag as the tag store keeps it (every letter lower-cased) is found in any case.
    tags::add_track_tag(*s.db, "/m/a.mp3", "Ärger");
    for (const char* asked : {"ÄRGER", "Ärger", "ärger"}) {
        auto found = invoke(s.app, "smart_playlist_evaluate", json{{"inline", Commands::def("x", cond("tag", "has", asked))}});
        ASSERT_EQ(found.value().size(), 1u) << asked;
        EXPECT_EQ(found.value()[0]["path"], "/m/a.mp3");
    }

    json paged = Commands::def("x", group("AND", json::array()), "play_count");
    paged["limit_n"] = 1;
    auto page = invoke(s.app, "smart_playlist_evaluate", json{{"inline", paged}, {"offset", 1}});
    ASSERT_EQ(page.value().size(), 1u);
    EXPECT_EQ(page.value()[0]["path"], "/m/a.mp3");
    EXPECT_EQ(invoke(s.app, "smart_playlist_evaluate", json{{"id", id}, {"offset", 10}}).error(),
              "offset braucht limit_n");
    EXPECT_EQ(invoke(s.app, "smart_playlist_evaluate", json{{"id", id}, {"offset", -3}}).value().size(), 2u);
    EXPECT_EQ(invoke(s.app, "smart_playlist_evaluate", json::object()).error(),
              "Weder id noch inline-Definition übergeben");

    exec(*s.db, "UPDATE smart_playlists SET rules_json = '{\"kind\":\"cond\"}'");
    EXPECT_EQ(invoke(s.app, "smart_playlist_evaluate", json{{"id", id}}).error(),
              "Regel-JSON kaputt: missing field `field`");
    ASSERT_TRUE(invoke(s.app, "smart_playlist_delete", json{{"id", id}}).ok);
    EXPECT_EQ(invoke(s.app, "smart_playlist_evaluate", json{{"id", id}}).error(),
              "Smart Playlist nicht gefunden: Query returned no rows");
}

// A paired device's or a server's row of a song that a file here also holds shares its
// counters: the list names the song once, by the file here, and its limit and pages count
// songs. A copy with no file here, rows of no hash and rows of a block of digital silence
// (which names no one recording) are each a song of their own. Read in parts the list is the
// single statement's.
TEST(SmartPlaylistCopies, ACopyOfAFileHereIsListedOnceByTheFileInEveryReading) {
    TempDir dir;
    auto db = open_store(dir);
    stats::StoreReaders readers;
    const auto zeros = dir.path() / "zeros.wav";
    mavelin::test::write_file(zeros, std::string(8192, '\0'));
    const std::string silence = stats::compute_audio_hash(zeros.string()).value_or("");
    ASSERT_TRUE(stats::audio_hash_of_uniform_block(silence));
    const auto add = [&](const std::string& path, int plays, const std::string& hash) {
        add_track(*db, path, plays, 3, ", title, audio_hash",
                  ", " + sqlite::quote_literal(path) + ", " + (hash.empty() ? "NULL" : sqlite::quote_literal(hash)));
    };
    // The copies come before the file here in row order.
    add("peer://laptop/%2Fm%2Fa.mp3", 9, "aaaa000000000001_5000");
    add("source://srv/17", 9, "aaaa000000000001_5000");
    add("/m/a.mp3", 9, "aaaa000000000001_5000");
    add("peer://laptop/%2Fm%2Fb.mp3", 8, "bbbb000000000002_5000");
    add("peer://laptop/%2Fm%2Fc.mp3", 7, silence);
    add("/m/c.mp3", 7, silence);
    add("peer://laptop/%2Fm%2Fd.mp3", 6, "");
    add("/m/d.mp3", 6, "");

    const auto list = [&](const SmartPlaylist& sp, std::size_t parts, std::int64_t offset = 0) {
        auto got = db->locked([&](sqlite::Connection& c) {
            return parts ? write_smart_playlist_query(c, sp, offset, &readers, {.parts = parts, .min_rows = 0})
                         : write_smart_playlist_query(c, sp, offset);
        });
        EXPECT_TRUE(got) << got.error();
        std::vector<std::string> paths;
        if (got)
            for (const auto& t : json::parse(got.value().text)) paths.push_back(t["path"]);
        return paths;
    };
    using Paths = std::vector<std::string>;
    const Paths all{"/m/a.mp3", "peer://laptop/%2Fm%2Fb.mp3", "peer://laptop/%2Fm%2Fc.mp3", "/m/c.mp3",
                    "peer://laptop/%2Fm%2Fd.mp3", "/m/d.mp3"};
    const json every = group("AND", json::array());
    for (std::size_t parts : {0, 1, 3}) {
        SCOPED_TRACE(parts);
        EXPECT_EQ(list(playlist(every, "play_count"), parts), all);
        Paths shuffled = list(playlist(every, "random"), parts), sorted_all = all;
        std::sort(shuffled.begin(), shuffled.end());
        std::sort(sorted_all.begin(), sorted_all.end());
        EXPECT_EQ(shuffled, sorted_all);
    }
    // The limit and the pages are cut after the copies are left out.
    for (std::int64_t page = 0; page < 3; ++page)
        EXPECT_EQ(list(playlist(every, "play_count", 2), 0, 2 * page), Paths(all.begin() + 2 * page, all.begin() + 2 * page + 2))
            << page;
    EXPECT_EQ(list(playlist(cond("play_count", ">=", 9), "title", 1), 0), Paths{"/m/a.mp3"});
    // With the file here gone the device's copy is the song again.
    exec(*db, "DELETE FROM track_stats WHERE path = '/m/a.mp3'");
    EXPECT_EQ(list(playlist(cond("play_count", ">=", 9), "title"), 0),
              (Paths{"peer://laptop/%2Fm%2Fa.mp3", "source://srv/17"}));
}

// A time dated after today (a clock that ran ahead) lies in no "last N days": read as a
// negative age it would keep its track in a "played this week" list for years. A time later
// today is still today's.
TEST(SmartPlaylistCommands, DayAgesOfTimesDatedAfterTodayMatchNoRecentWindow) {
    Commands s;
    const std::pair<const char*, const char*> tracks[] = {
        {"/m/later_today.mp3", "strftime('%Y-%m-%dT23:59:59Z', 'now')"},
        {"/m/yesterday.mp3", "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-1 day')"},
        {"/m/ahead.mp3", "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '+400 days')"},
        {"/m/tomorrow.mp3", "strftime('%Y-%m-%dT00:00:00Z', 'now', '+1 day')"},
        {"/m/old.mp3", "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-40 days')"},
        {"/m/never.mp3", "NULL"},
    };
    for (const auto& [path, at] : tracks)
        add_track(*s.db, path, 1, 3, ", last_played, rating_updated_at", fmt::format(", {0}, {0}", at));
    auto paths = [&](const json& rule) { return s.matching(rule); };
    for (const char* field : {"last_played_days_ago", "rated_days_ago"}) {
        SCOPED_TRACE(field);
        EXPECT_EQ(paths(cond(field, "<=", 7)), (std::vector<std::string>{"/m/later_today.mp3", "/m/yesterday.mp3"}));
        EXPECT_EQ(paths(cond(field, "=", 0)), (std::vector<std::string>{"/m/later_today.mp3"}));
        EXPECT_EQ(paths(cond(field, ">=", 30)),
                  (std::vector<std::string>{"/m/ahead.mp3", "/m/never.mp3", "/m/old.mp3", "/m/tomorrow.mp3"}));
    }
}

// A track rated or tagged before it was ever played has a length of 0, the store's "not
// known": a list of short tracks ("Track-Länge (s)" below 180) took in every such track,
// however long its file plays, and a length rule of any kind matched it on that 0.
TEST(SmartPlaylistCommands, ATrackOfUnknownLengthMatchesNoLengthRule) {
    Commands s;
    add_track(*s.db, "/m/short.mp3", 1, 0, ", duration", ", 95.5");
    add_track(*s.db, "/m/long.mp3", 1, 0, ", duration", ", 600");
    add_track(*s.db, "/m/rated_only.mp3", 0, 5);
    add_track(*s.db, "/m/no_length.mp3", 2, 0, ", duration", ", NULL");
    const std::vector<std::string> shorter{"/m/short.mp3"}, longer{"/m/long.mp3"};
    EXPECT_EQ(s.matching(cond("duration", "<", 180)), shorter);
    EXPECT_EQ(s.matching(cond("duration", "<=", 0)), std::vector<std::string>{});
    EXPECT_EQ(s.matching(cond("duration", ">", 180)), longer);
    // Not of a length it does not know: "is not" keeps it.
    EXPECT_EQ(s.matching(cond("duration", "!=", 600)),
              (std::vector<std::string>{"/m/no_length.mp3", "/m/rated_only.mp3", "/m/short.mp3"}));
    EXPECT_EQ(s.matching(cond("duration", "=", 95.5)), shorter);
    EXPECT_EQ(s.matching(group("or", json::array({cond("duration", "<", 100), cond("rating", "=", 5)}))),
              (std::vector<std::string>{"/m/rated_only.mp3", "/m/short.mp3"}));
}

// A range that matches most rows is read in one pass over the table, not through its
// column's index with a lookup per row, and answers as the column's own comparison does
// (a text stored in a number column included).
TEST(SmartPlaylistCommands, RangesPassOverTheTableAndAnswerAsTheColumnComparison) {
    Commands s;
    for (int i = 0; i < 40; ++i)
        add_track(*s.db, fmt::format("/m/{:02}.mp3", i), i % 7, i % 6, ", title, duration",
                  fmt::format(", 'Song {}', {}", (i * 13) % 40, i % 5 ? std::to_string(60 + i) : "'long'"));
    exec(*s.db, "UPDATE track_stats SET play_count = 'many' WHERE path = '/m/03.mp3'");
    const json rules[] = {cond("play_count", ">=", 0), cond("play_count", "<", 4), cond("rating", ">", 2),
                          cond("rating", "<=", 9), cond("duration", ">=", 70.5),
                          group("AND", json::array({cond("play_count", ">", 1), cond("rating", ">=", 1)}))};
    for (const auto& rule : rules) {
        SCOPED_TRACE(rule.dump());
        auto q = compile_to_sql(playlist(rule, "title")).value();
        const auto [plan, ours, by_column] = s.db->locked([&](sqlite::Connection& c) {
            sqlite::define_fold_case(c);  // the title order's, as the evaluation defines it
            auto run = [&](const std::string& sql, const char* head) {
                auto st = c.prepare(head + sql);
                for (std::size_t i = 0; i < q.params.size(); ++i)
                    std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, q.params[i]);
                std::string out;
                while (st.step()) out += st.text(head[0] ? 3 : 0) + "\n";
                return out;
            };
            std::string plain = q.sql;
            for (std::size_t at; (at = plain.find("+ts.")) != std::string::npos;) plain.erase(at, 1);
            return std::tuple{run(q.sql, "EXPLAIN QUERY PLAN "), run(q.sql, ""), run(plain, "")};
        });
        EXPECT_EQ(plan.find("INDEX"), std::string::npos) << plan;
        EXPECT_FALSE(ours.empty());
        EXPECT_EQ(ours, by_column);
    }
}

// A tag's tracks are found through the tag's index, not by asking every track row: the list
// must be the one that asking each row gives, in every order, with and without a limit, for
// tags taken off again, tags of paths without a row or of a case variant, paths stored as
// bytes, a row without a path and both spellings of an accented tag on one track.
TEST(SmartPlaylistCommands, TagRulesReadTheTagsIndexAndListWhatAskingEachTrackLists) {
    Commands s;
    for (int i = 0; i < 30; ++i)
        add_track(*s.db, fmt::format("/m/{:02}.mp3", i), i % 7, i % 6, ", title, first_played, last_played",
                  fmt::format(", 'Song {}', '2026-0{}-0{}T10:00:00+00:00', {}", (i * 11) % 30, 1 + i % 3,
                              1 + i % 4, i % 5 ? fmt::format("'2026-05-{:02}T08:00:00+00:00'", 1 + i % 9) : "NULL"));
    exec(*s.db, "INSERT INTO track_stats (path, play_count, rating) VALUES (NULL, 3, 5), (X'2F6D2F626C6F62', 2, 4)");
    const std::string nfc = "\u00e4rger", nfd = "a\u0308rger";
    std::string tags;
    const auto tag = [&](const std::string& path, const std::string& t, const char* deleted = "NULL") {
        tags += fmt::format("{}({}, {}, '2026-01-01T00:00:00+00:00', {})", tags.empty() ? "" : ", ", path,
                            sqlite::quote_literal(t), deleted);
    };
    for (int i : {2, 5, 9, 14, 20, 27}) tag(sqlite::quote_literal(fmt::format("/m/{:02}.mp3", i)), "rock");
    tag("'/m/11.mp3'", "rock", "'2026-02-01T00:00:00+00:00'");
    tag("'/M/12.MP3'", "rock");
    tag("'/m/gone.mp3'", "rock");
    tag("X'2F6D2F626C6F62'", "rock");
    tag("'/m/03.mp3'", nfc);
    tag("'/m/04.mp3'", nfd);
    tag("'/m/06.mp3'", nfc);
    tag("'/m/06.mp3'", nfd);
    exec(*s.db, "INSERT INTO track_tags (path, tag, created_at, deleted_at) VALUES " + tags);

    const json rules[] = {cond("tag", "has", "rock"), cond("tag", "=", "\u00c4rger"),
                          group("OR", json::array({cond("tag", "has", "rock"), cond("rating", ">=", 4)})),
                          group("AND", json::array({cond("tag", "has", "rock"), cond("play_count", ">", 1)})),
                          group("AND", json::array({cond("tag", "has", "rock"), cond("tag", "!has", nfc)}))};
    const char* orders[] = {"title", "rating", "play_count", "last_played", "recently_added", "recently_rated"};
    for (const auto& rule : rules) {
        for (const char* order : orders) {
            for (const std::optional<std::int64_t> limit : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{3}}) {
                SCOPED_TRACE(fmt::format("{} by {} limit {}", rule.dump(), order, limit.value_or(0)));
                auto q = compile_to_sql(playlist(rule, order, limit)).value();
                // The same rule as a question put to each track row.
                std::string asked = q.sql;
                const std::string by_tag = "ts.path IN (SELECT tt.path FROM track_tags tt WHERE ";
                for (std::size_t at; (at = asked.find(by_tag)) != std::string::npos;)
                    asked.replace(at, by_tag.size(), "EXISTS (SELECT 1 FROM track_tags tt WHERE tt.path = ts.path AND ");
                const auto [plan, ours, each_row] = s.db->locked([&](sqlite::Connection& c) {
                    sqlite::define_fold_case(c);
                    auto run = [&](const std::string& sql, const char* head) {
                        auto st = c.prepare(head + sql);
                        for (std::size_t i = 0; i < q.params.size(); ++i)
                            std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, q.params[i]);
                        std::string out;
                        while (st.step()) {
                            if (head[0]) out += st.text(3);
                            else if (st.type(0) == sqlite::ColumnType::Text) out += st.text(0);
                            else out += st.type(0) == sqlite::ColumnType::Null ? "(no path)" : "(bytes)";
                            out += "\n";
                        }
                        return out;
                    };
                    return std::tuple{run(q.sql, "EXPLAIN QUERY PLAN "), run(q.sql, ""), run(asked, "")};
                });
                EXPECT_NE(plan.find("idx_tags_tag"), std::string::npos) << plan;
                EXPECT_FALSE(ours.empty());
                EXPECT_EQ(ours, each_row);
            }
        }
    }
}

// The recently rated list's pages come off an index of their order: page by page they must
// be what the same definitions give without it, ties of times and stars, rows without a
// time and the rows a search or a star count leaves out included.
TEST(SmartPlaylistCommands, RecentlyRatedPagesAreTheSameThroughTheirIndex) {
    Commands s;
    for (int i = 0; i < 60; ++i) {
        const std::string at = i % 4 == 3 ? "NULL" : fmt::format("'2026-0{}-01T10:00:00+00:00'", 1 + i % 3);
        add_track(*s.db, fmt::format("/m/{:02}.mp3", (i * 37) % 60), i % 5, i % 6, ", title, artist, rating_updated_at",
                  fmt::format(", {}, 'Band {}', {}", i % 7 ? fmt::format("'Song {}'", i % 9) : "NULL", i % 2, at));
    }
    const json rated = cond("rating", ">=", 1);
    const json cases[] = {
        group("AND", json::array({rated})),
        group("AND", json::array({cond("rating", "=", 3)})),
        group("AND", json::array({rated, group("OR", json::array({cond("title", "contains", "song 1"),
                                                                  cond("artist", "contains", "1"),
                                                                  cond("album", "contains", "x")}))})),
    };
    auto pages = [&](const json& rules) {
        std::vector<SmartPlaylistTrack> all;
        for (std::int64_t page = 0;; ++page) {
            auto got = s.db->locked([&](sqlite::Connection& c) {
                return run_smart_playlist_query(c, playlist(rules, "recently_rated", 7), page * 7);
            });
            EXPECT_TRUE(got.ok()) << got.error();
            if (!got.ok() || got.value().empty()) return json(all);
            all.insert(all.end(), got.value().begin(), got.value().end());
        }
    };
    const std::string plan = s.db->locked([&](sqlite::Connection& c) {
        auto q = compile_to_sql(playlist(cases[0], "recently_rated", 100)).value();
        auto st = c.prepare("EXPLAIN QUERY PLAN " + q.sql);
        st.bind(1, std::get<std::int64_t>(q.params[0]));
        std::string out;
        while (st.step()) out += st.text(3) + "\n";
        return out;
    });
    EXPECT_NE(plan.find("idx_track_stats_recently_rated"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;

    std::vector<json> indexed;
    for (const auto& rules : cases) indexed.push_back(pages(rules));
    exec(*s.db, "DROP INDEX idx_track_stats_recently_rated");
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const json plain = pages(cases[k]);
        EXPECT_GT(plain.size(), 3u) << k;
        EXPECT_EQ(indexed[k], plain) << k;
    }
}

// A recently added list with a limit reads its page off the first plays' index, and its
// pages hold the tracks newest first play first, as the stored texts compare, whatever
// form a time was written in, with the never played ones last.
TEST(SmartPlaylistCommands, RecentlyAddedPagesComeOffTheFirstPlaysIndexNewestFirst) {
    Commands s;
    const char* const firsts[] = {"'2026-03-15T10:00:00+00:00'", "'2026-03-15 09:00:00'", "'2026-03-14T23:59:59Z'",
                                  "'2026-03-16T00:00:00+02:00'", "'2025-12-31T23:00:00-05:00'",
                                  "'2026-03-15T10:00:00.250+00:00'", "NULL"};
    for (int i = 0; i < 300; ++i)
        add_track(*s.db, fmt::format("/m/{:03}.mp3", (i * 37) % 300), 1 + i % 3, i % 6, ", first_played",
                  fmt::format(", {}", firsts[i % std::size(firsts)]));
    const json all = group("AND", json::array());
    const std::string plan = s.db->locked([&](sqlite::Connection& c) {
        auto q = compile_to_sql(playlist(all, "recently_added", 20)).value();
        auto st = c.prepare("EXPLAIN QUERY PLAN " + q.sql);
        std::string out;
        while (st.step()) out += st.text(3) + "\n";
        return out;
    });
    EXPECT_NE(plan.find("idx_track_stats_first_played"), std::string::npos) << plan;

    std::vector<std::string> paged;
    for (std::int64_t page = 0;; ++page) {
        auto got = s.db->locked(
            [&](sqlite::Connection& c) { return run_smart_playlist_query(c, playlist(all, "recently_added", 7), page * 7); });
        ASSERT_TRUE(got.ok()) << got.error();
        if (got.value().empty()) break;
        for (const auto& t : got.value()) paged.push_back(t.path);
    }
    std::vector<std::string> expected;
    s.db->locked([&](sqlite::Connection& c) {
        auto st = c.prepare("SELECT path FROM track_stats ORDER BY first_played DESC, rowid");
        while (st.step()) expected.push_back(st.text(0));
    });
    EXPECT_EQ(paged, expected);
}

// The command writes its list straight from the rows; it must be the records' text to the
// byte in every order, through texts that need escaping or replacing, missing values,
// numbers of each form and ties, and fail as the records do on a row they cannot read.
TEST(SmartPlaylistCommands, WrittenListIsTheRecordsTextToTheByte) {
    Commands s;
    const std::string texts[] = {"Ärzte – Ærø 日本 🎵", "say \"hi\" \\ now", "tab\there\nline\x01 end\x1f",
                                 "bad \xC3 byte", "cut at the end \xE2\x82", "a long plain ASCII title, no escapes",
                                 "Same", "Same", "", "quote at the block end\""};
    const std::string numbers[] = {"0.1", "1e-7", "180", "123456.789", "NULL", "-0.0", "2.5e300", "7"};
    for (int i = 0; i < 30; ++i) {
        const auto text = [&](int k) { return k % 4 == 3 ? std::string("NULL") : sqlite::quote_literal(texts[k % 10]); };
        add_track(*s.db, fmt::format("/m/{}/{:02}.flac", texts[i % 10], i), i % 3, i % 4,
                  ", title, artist, album, duration, last_played, first_played, rating_updated_at",
                  fmt::format(", {}, {}, {}, {}, {}, {}, {}", text(i), text(i + 1), text(i + 2), numbers[i % 8],
                              i % 5 ? "'2026-01-0" + std::to_string(1 + i % 3) + "T10:00:00+00:00'" : "NULL",
                              i % 2 ? "'2025-12-01T00:00:00+00:00'" : "NULL",
                              i % 3 ? "NULL" : "'2026-02-01T00:00:00+00:00'"));
    }
    auto records = [&](const SmartPlaylist& sp, std::int64_t offset) {
        auto got = s.db->locked([&](sqlite::Connection& c) { return run_smart_playlist_query(c, sp, offset); });
        return got.ok() ? json_text(got.value()) : "error: " + got.error();
    };
    auto answered = [&](const SmartPlaylist& sp, json def, std::int64_t offset) {
        def["limit_n"] = sp.limit_n ? json(*sp.limit_n) : json();
        auto a = invoke(s.app, "smart_playlist_evaluate", json{{"inline", def}, {"offset", offset}});
        return a.ok ? a.text : "error: " + a.error();
    };
    const json all = group("AND", json::array());
    const std::tuple<std::string, std::optional<std::int64_t>, std::int64_t> cases[] = {
        {"title", std::nullopt, 0},          {"rating", std::nullopt, 0},   {"play_count", std::nullopt, 0},
        {"last_played", std::nullopt, 0},    {"recently_added", 4, 2},      {"recently_rated", 7, 1},
        {"random", std::nullopt, 0},
    };
    for (const auto& [order, limit, offset] : cases) {
        SCOPED_TRACE(order);
        SmartPlaylist sp = playlist(all, order, limit);
        const std::string ours = answered(sp, Commands::def("x", all, order), offset);
        const std::string theirs = records(sp, offset);
        if (order != "random") {
            EXPECT_EQ(ours, theirs);
            continue;
        }
        auto by_path = [](const std::string& text) {
            json list = json::parse(text);
            std::sort(list.begin(), list.end(), [](const json& a, const json& b) { return a["path"] < b["path"]; });
            return list;
        };
        EXPECT_EQ(by_path(ours), by_path(theirs));
        EXPECT_EQ(ours.size(), theirs.size());
    }
    EXPECT_NE(records(playlist(all, "title"), 0).find("\\u0001"), std::string::npos);
    EXPECT_NE(records(playlist(all, "title"), 0).find("\xEF\xBF\xBD"), std::string::npos);  // U+FFFD

    exec(*s.db, "UPDATE track_stats SET title = X'00' WHERE path LIKE '%/07.flac'");
    const std::string failed = answered(playlist(all, "title"), Commands::def("x", all, "title"), 0);
    EXPECT_EQ(failed, records(playlist(all, "title"), 0));
    EXPECT_EQ(failed, "error: Row: Invalid column type at index 1 (title): expected text");
}

TEST(SmartPlaylistCommands, APoisonedLockAnswersWithTheDbLockPrefix) {
    Commands s;
    try {
        s.db->locked([](sqlite::Connection&) -> int { throw std::runtime_error("crash"); });
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(invoke(s.app, "smart_playlist_list", json::object()).error().starts_with("DB-Lock: "));
}

}  // namespace
}  // namespace mavelin::playlists
