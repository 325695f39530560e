#pragma once
// Smart playlists: a saved query over the listening statistics written as a rule tree, and
// its compiler into one parameterised SELECT over track_stats. The compiler is the only
// place the rule language is defined; no text of a rule ever enters the SQL: fields,
// operators and sort keys come from fixed tables, every value is bound as ?N, and LIMIT
// and OFFSET are written from integers.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "lib/sqlite/sqlite.hpp"

namespace mavelin::stats {
class StoreReaders;
}

namespace mavelin::playlists {

struct RuleNode;

// A logical group; `op` is kept as sent (AND/OR in any case is checked when compiling).
struct RuleGroup {
    std::string op;
    std::vector<RuleNode> children;
};

// One condition on one statistic of a track; `value` keeps its JSON type.
struct RuleCond {
    std::string field;
    std::string op;
    json value;
};

struct RuleNode {
    std::variant<RuleGroup, RuleCond> node;
};

// Trees read from outside are refused beyond this many levels (the root is level 0), far
// above what the compiler accepts, so that reading, writing and dropping a tree never
// recurse deeper than this. Values of conditions are bounded the same way.
inline constexpr std::size_t kMaxDecodedDepth = 64;

// Reads a node from its object form {"kind": "group"|"cond", ...} or its positional form
// ["group", op, children] / ["cond", field, op, value]. Unknown keys are dropped. Throws
// mavelin::Error with the reader's text ("missing field `op`", "unknown variant `x`,
// expected `group` or `cond`", "invalid type: ...", "recursion limit exceeded").
RuleNode decode_rule_node(const json& j);
// The same from JSON text (duplicate keys refused).
RuleNode decode_rule_node_text(std::string_view text);
// The compact written form, "kind" first.
json rule_node_json(const RuleNode& node);
std::string encode_rule_node(const RuleNode& node);

// A definition as the commands receive it.
struct SmartPlaylist {
    std::optional<std::int64_t> id;
    std::string name;
    RuleNode rules;
    std::optional<std::int64_t> limit_n;
    std::string order_by;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};
// Read from an object or an array of the seven values; the back end never writes it.
// Throws as decode_rule_node.
void from_json(const json& j, SmartPlaylist& sp);

// One saved playlist as listed.
struct SmartPlaylistRow {
    std::int64_t id = 0;
    std::string name;
    std::string rules_json;
    std::optional<std::int64_t> limit_n;
    std::string order_by;
    std::string created_at;
    std::string updated_at;
};
MAVELIN_RECORD(SmartPlaylistRow, id, name, rules_json, limit_n, order_by, created_at, updated_at)

// One track of an evaluated playlist: kept (`std::string`), or read in place from the
// statement's row (`std::string_view`, valid until the next step).
template <class Text>
struct BasicSmartPlaylistTrack {
    Text path;
    std::optional<Text> title;
    std::optional<Text> artist;
    std::optional<Text> album;
    std::int64_t rating = 0;
    std::int64_t play_count = 0;
    std::optional<Text> last_played;
    double duration = 0.0;
    std::optional<Text> rating_updated_at;
};
using SmartPlaylistTrack = BasicSmartPlaylistTrack<std::string>;
using SmartPlaylistTrackRow = BasicSmartPlaylistTrack<std::string_view>;
MAVELIN_RECORD(SmartPlaylistTrack, path, title, artist, album, rating, play_count, last_played, duration,
               rating_updated_at)
MAVELIN_RECORD_WRITER(SmartPlaylistTrackRow, path, title, artist, album, rating, play_count, last_played, duration,
                      rating_updated_at)

using SqlParam = std::variant<std::int64_t, double, std::string>;

struct CompiledQuery {
    std::string sql;
    std::vector<SqlParam> params;  // params[k] binds ?k+1
};

inline constexpr unsigned kMaxRuleDepth = 6;
inline constexpr std::size_t kMaxQueryParams = 128;

// How a tag rule finds its tracks: through the tag's index, for one statement over the whole
// table; or asked of each track row, for a statement run once per range of rowids, which
// would collect the tag's tracks anew for every range.
enum class TagLookup { ByTag, PerRow };

// The condition text of `node` at `depth`, appending its values to `params`, or the
// refusal's text.
Result<std::string> rule_to_sql(const RuleNode& node, std::vector<SqlParam>& params, unsigned depth,
                                TagLookup tags = TagLookup::ByTag);
// The whole query; the checks run in the order rule tree, parameter count, sort key,
// limit, and the first failure is the answer.
Result<CompiledQuery> compile_to_sql(const SmartPlaylist& playlist);

// Compiles and runs `playlist` on `conn`, which the caller holds locked; an offset of 1
// or more pages by the playlist's own limit. Changes nothing in the database.
Result<std::vector<SmartPlaylistTrack>> run_smart_playlist_query(sqlite::Connection& conn,
                                                                 const SmartPlaylist& playlist, std::int64_t offset);
// How a long list without a limit is read: from `min_rows` tracks in the table on, by
// `parts` readers at once (0: by the table's size and the machine's cores), each taking
// ranges of rowids as it gets to them.
inline constexpr std::size_t kRowsPerPart = 12500;
struct ParallelReading {
    std::size_t parts = 0;
    std::size_t min_rows = 20000;
    // Called on the calling thread each time one of the readers has begun its read (tests
    // commit there to see that the parts still read one snapshot).
    std::function<void()> reader_began;
};

// The same query with the text of its list as the answer, each track written straight from
// its row without a record in between (a long list's records cost more than writing it).
// The same failures, and the text is that of run_smart_playlist_query's list to the byte.
// With `readers` (the store's, on the file of `conn`), a list as `how` says is read in parts
// on the shared worker threads (TBB), all in the snapshot `conn` would read, and answers the
// same text; random order is one uniform shuffle of the whole list. Holds the readers for
// the call.
Result<WrittenJson<std::vector<SmartPlaylistTrack>>> write_smart_playlist_query(sqlite::Connection& conn,
                                                                                const SmartPlaylist& playlist,
                                                                                std::int64_t offset,
                                                                                stats::StoreReaders* readers = nullptr,
                                                                                ParallelReading how = {});

}  // namespace mavelin::playlists
