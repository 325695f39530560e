#include "playlists/smart_playlists.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include "core/ascii.hpp"
#include "core/json_decode.hpp"
#include "core/json_depth.hpp"
#include "core/text.hpp"
#include "lib/sqlite/folded_like.hpp"
#include "stats/audio_hash.hpp"
#include "stats/start_day.hpp"
#include "stats/stats_database.hpp"
#include "tags/user_tags.hpp"

namespace mavelin::playlists {

// ------------------------------------------------------------------ reading and writing

namespace {

[[noreturn]] void refuse(std::string text) { throw Error(std::move(text)); }

// Refuses a value nested deeper than the bound without recursing over it.
void check_value_depth(const json& value, std::size_t base) {
    std::vector<std::pair<const json*, std::size_t>> pending{{&value, base}};
    while (!pending.empty()) {
        auto [v, depth] = pending.back();
        pending.pop_back();
        if (!v->is_structured()) continue;
        if (depth >= kMaxDecodedDepth) refuse(std::string(kTooDeepText));
        for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
    }
}

std::string text_of(const json& v) {
    if (!v.is_string()) refuse(fmt::format("invalid type: {}, expected a string", describe_json(v)));
    return v.get<std::string>();
}

const json& required(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) refuse(fmt::format("missing field `{}`", key));
    return *it;
}

RuleNode decode_node(const json& j, std::size_t depth);

std::vector<RuleNode> decode_children(const json& v, std::size_t depth) {
    if (!v.is_array()) refuse(fmt::format("invalid type: {}, expected a sequence", describe_json(v)));
    std::vector<RuleNode> out;
    out.reserve(v.size());
    for (const auto& child : v) out.push_back(decode_node(child, depth + 1));
    return out;
}

enum class Kind { Group, Cond };

Kind kind_of(const json& v) {
    if (!v.is_string()) refuse(fmt::format("invalid type: {}, expected variant identifier", describe_json(v)));
    const auto& k = v.get_ref<const std::string&>();
    if (k == "group") return Kind::Group;
    if (k == "cond") return Kind::Cond;
    refuse(fmt::format("unknown variant `{}`, expected `group` or `cond`", k));
}

RuleNode decode_node(const json& j, std::size_t depth) {
    if (depth > kMaxDecodedDepth) refuse(std::string(kTooDeepText));
    if (j.is_object()) {
        if (kind_of(required(j, "kind")) == Kind::Group) {
            RuleGroup g;
            g.op = text_of(required(j, "op"));
            g.children = decode_children(required(j, "children"), depth);
            return RuleNode{std::move(g)};
        }
        RuleCond c;
        c.field = text_of(required(j, "field"));
        c.op = text_of(required(j, "op"));
        const json& value = required(j, "value");
        check_value_depth(value, depth + 1);
        c.value = value;
        return RuleNode{std::move(c)};
    }
    if (j.is_array()) {
        if (j.empty()) refuse("invalid length 0, expected a rule node with its kind first");
        if (kind_of(j[0]) == Kind::Group) {
            if (j.size() != 3) refuse(fmt::format("invalid length {}, expected group with 2 elements", j.size() - 1));
            return RuleNode{RuleGroup{text_of(j[1]), decode_children(j[2], depth)}};
        }
        if (j.size() != 4) refuse(fmt::format("invalid length {}, expected cond with 3 elements", j.size() - 1));
        check_value_depth(j[3], depth + 1);
        return RuleNode{RuleCond{text_of(j[1]), text_of(j[2]), j[3]}};
    }
    refuse(fmt::format("invalid type: {}, expected a rule node", describe_json(j)));
}

template <class T>
T decoded(const json& v) {
    T out{};
    if (auto e = decode_value(v, out)) refuse(*e);
    return out;
}

}  // namespace

RuleNode decode_rule_node(const json& j) { return decode_node(j, 0); }

RuleNode decode_rule_node_text(std::string_view text) {
    json j;
    try {
        j = parse_strict(text);
    } catch (const Error& e) {
        refuse(strip_json_reader_prefix(e.what()));
    }
    return decode_rule_node(j);
}

json rule_node_json(const RuleNode& node) {
    // Decoded trees are at most kMaxDecodedDepth deep, so the recursion is bounded.
    return std::visit(
        [](const auto& n) -> json {
            using T = std::decay_t<decltype(n)>;
            json out = json::object();
            if constexpr (std::is_same_v<T, RuleGroup>) {
                out["kind"] = "group";
                out["op"] = n.op;
                json children = json::array();
                for (const auto& child : n.children) children.push_back(rule_node_json(child));
                out["children"] = std::move(children);
            } else {
                out["kind"] = "cond";
                out["field"] = n.field;
                out["op"] = n.op;
                out["value"] = n.value;
            }
            return out;
        },
        node.node);
}

std::string encode_rule_node(const RuleNode& node) { return dump(rule_node_json(node)); }

void from_json(const json& j, SmartPlaylist& sp) {
    auto opt_i64 = [](const json* v) -> std::optional<std::int64_t> {
        if (!v || v->is_null()) return std::nullopt;
        return decoded<std::int64_t>(*v);
    };
    auto opt_text = [](const json* v) -> std::optional<std::string> {
        if (!v || v->is_null()) return std::nullopt;
        return text_of(*v);
    };
    if (j.is_object()) {
        auto find = [&](const char* key) -> const json* {
            auto it = j.find(key);
            return it == j.end() ? nullptr : &*it;
        };
        sp.id = opt_i64(find("id"));
        sp.name = text_of(required(j, "name"));
        sp.rules = decode_rule_node(required(j, "rules"));
        sp.limit_n = opt_i64(find("limit_n"));
        sp.order_by = text_of(required(j, "order_by"));
        sp.created_at = opt_text(find("created_at"));
        sp.updated_at = opt_text(find("updated_at"));
        return;
    }
    if (j.is_array()) {
        if (j.size() != 7) refuse(fmt::format("invalid length {}, expected struct SmartPlaylist with 7 elements", j.size()));
        sp.id = opt_i64(&j[0]);
        sp.name = text_of(j[1]);
        sp.rules = decode_rule_node(j[2]);
        sp.limit_n = opt_i64(&j[3]);
        sp.order_by = text_of(j[4]);
        sp.created_at = opt_text(&j[5]);
        sp.updated_at = opt_text(&j[6]);
        return;
    }
    refuse(fmt::format("invalid type: {}, expected struct SmartPlaylist", describe_json(j)));
}

// ------------------------------------------------------------------ the compiler

namespace {

enum class ValueKind { Text, Integer, Real };

struct FieldDef {
    std::string_view name;
    ValueKind kind;
    std::string_view expr;
    // The expression reads NULL for a value the store does not know; "=" and "!=" then
    // compare with IS, so that "is not" keeps such a track and "= 0" asks for them.
    bool may_be_unknown = false;
};

constexpr std::array<FieldDef, 11> kFields{{
    {"title", ValueKind::Text, "COALESCE(ts.title, '')"},
    {"artist", ValueKind::Text, "COALESCE(ts.artist, '')"},
    {"album", ValueKind::Text, "COALESCE(ts.album, '')"},
    {"rating", ValueKind::Integer, "ts.rating"},
    {"play_count", ValueKind::Integer, "ts.play_count"},
    {"skip_count", ValueKind::Integer, "ts.skip_count"},
    {"complete_count", ValueKind::Integer, "ts.complete_count"},
    // A time from tomorrow's UTC date on (a clock that ran ahead) lies in no "last N days",
    // as in the statistics: it reads as a track never played or rated, not as a negative age
    // that a "played this week" rule would match until that date came.
    {"rated_days_ago", ValueKind::Integer,
     "CAST(CASE WHEN julianday(ts.rating_updated_at) < julianday('now', 'start of day', '+1 day') "
     "THEN julianday('now') - julianday(ts.rating_updated_at) ELSE 99999 END AS INTEGER)"},
    {"last_played_days_ago", ValueKind::Integer,
     "CAST(CASE WHEN julianday(ts.last_played) < julianday('now', 'start of day', '+1 day') "
     "THEN julianday('now') - julianday(ts.last_played) ELSE 99999 END AS INTEGER)"},
    // The store writes 0 for a length it has not read (a track rated before it was played,
    // a play whose length the player did not know yet): no "shorter than" rule is about it.
    {"duration", ValueKind::Real, "NULLIF(ts.duration, 0)", true},
    {"total_play_time", ValueKind::Real, "ts.total_play_time"},
}};

// A range is compared on the value (`+column`) rather than the column: the store keeps no
// statistics, so the planner takes every range for a narrow one and reads it through the
// column's index with a lookup of the table row per match. A rule like "play count at
// least 0" matches every row, and those lookups cost three times the pass over the table
// that bounds any range's cost; the planner may then also read the order off an index.
struct OperatorDef {
    std::string_view name;
    bool text, integer, real;
    std::string_view sql;
    bool range = false;
};

constexpr std::array<OperatorDef, 8> kOperators{{
    {"=", true, true, true, "="},
    {"!=", true, true, true, "!="},
    {">", false, true, true, ">", true},
    {"<", false, true, true, "<", true},
    {">=", false, true, true, ">=", true},
    {"<=", false, true, true, "<=", true},
    {"like", true, false, false, "LIKE"},
    {"contains", true, false, false, "LIKE"},
}};

// What a sort term's values are: a text column's, an integer column's or truth value's (a
// counter, stars), or the rowid's, which is never NULL.
enum class TermKind { Integer, Text, Rowid };

// One term of a sort key: the value sorted on, its direction as written after it, and what
// its values are.
struct OrderTerm {
    std::string_view expr;
    std::string_view dir;  // "", " ASC" or " DESC"
    TermKind kind = TermKind::Integer;
    bool desc() const noexcept { return dir == " DESC"; }
};

// A sort key without terms is the random order. Every other ends in a unique value (the
// rowid, or the path), so that tracks tied on the rest come in one defined order whichever
// way the list is read: a list read in parts and merged is the single statement's to the byte.
struct OrderDef {
    std::string_view key;
    std::array<OrderTerm, 4> terms{};
    std::size_t count = 0;
    std::span<const OrderTerm> sort_terms() const noexcept { return {terms.data(), count}; }
};

// The recently rated order is also the key of idx_track_stats_recently_rated, term by term
// as written here: the planner reads the list off that index only while the two agree.
constexpr std::array<OrderDef, 8> kOrders{{
    {"random", {}, 0},
    {"", {}, 0},
    // By the title with its case folded first: in byte order every capital comes before every
    // small letter, and "bad guy" stood behind "Zombie".
    {"title",
     {{{"fold_case(ts.title)", " ASC", TermKind::Text},
       {"ts.title", " ASC", TermKind::Text},
       {"ts.rowid", "", TermKind::Rowid}}},
     3},
    {"rating", {{{"ts.rating", " DESC"}, {"ts.play_count", " DESC"}, {"ts.rowid", "", TermKind::Rowid}}}, 3},
    {"play_count", {{{"ts.play_count", " DESC"}, {"ts.rowid", "", TermKind::Rowid}}}, 2},
    {"last_played", {{{"ts.last_played", " DESC", TermKind::Text}, {"ts.rowid", "", TermKind::Rowid}}}, 2},
    // By the first play's day first, as idx_track_stats_first_played holds it: a list with a
    // limit reads its few tracks off that index, not every track and a sort. A day that is
    // no number (a damaged first play) leaves the list to the single statement.
    {"recently_added",
     {{{MAVELIN_START_DAY("ts.first_played"), " DESC"},
       {"ts.first_played", " DESC", TermKind::Text},
       {"ts.rowid", "", TermKind::Rowid}}},
     3},
    {"recently_rated",
     {{{"ts.rating_updated_at IS NULL", ""},
       {"ts.rating_updated_at", " DESC", TermKind::Text},
       {"ts.rating", " DESC"},
       {"ts.path", "", TermKind::Text}}},
     4},
}};

std::string order_sql(const OrderDef& order) {
    if (order.count == 0) return "RANDOM()";
    std::string out;
    for (const auto& t : order.sort_terms()) {
        if (!out.empty()) out += ", ";
        out += t.expr;
        out += t.dir;
    }
    return out;
}

constexpr std::int64_t kMaxLimit = 10000;

// A JSON number cut toward zero, saturated at the ends of the 64-bit range.
std::int64_t saturating_integer(const json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    const double d = v.get<double>();
    if (std::isnan(d)) return 0;
    if (d >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (d < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);  // in range: truncates toward zero
}

// Trimmed, ASCII letters lower-cased: the form language codes are compared in.
std::string normalised_word(const json& v) { return ascii_lower(trim_unicode(v.get_ref<const std::string&>())); }

Result<std::string> cond_to_sql(const RuleCond& c, std::vector<SqlParam>& params, TagLookup tags) {
    if (c.field == "tag") {
        if (!c.value.is_string()) return fail("Tag-Regel braucht String-Wert");
        // In the form tags are stored in (every letter lower-cased, not only ASCII's): a rule
        // for "ÄRGER" finds the tracks tagged "Ärger".
        std::string tag = tags::normalise_user_tag(c.value.get_ref<const std::string&>());
        if (tag.empty()) return fail("leerer Tag-Wert");
        // A tag is stored as typed, and one typed on a Mac holds an accent as the base letter
        // and a combining mark: the rule looks for each spelling, as the text rules do.
        std::vector<std::string> forms{tag};
        for (std::string form : {to_nfc(tag), to_nfd(tag)})
            if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
        std::string match;
        for (auto& form : forms) {
            params.emplace_back(std::move(form));
            match += fmt::format("{}?{}", match.empty() ? "" : ", ", params.size());
        }
        if (forms.size() > 1) match = "IN (" + match + ")";
        else match = "= " + match;
        const std::string test = fmt::format(
            "EXISTS (SELECT 1 FROM track_tags tt WHERE tt.path = ts.path AND tt.tag {} AND tt.deleted_at IS NULL)",
            match);
        // The tracks a tag has are found through the tag's index: asked of every track row in
        // turn, a tag on a few dozen tracks took a lookup per row of the whole library, and a
        // list sorted by an index with a limit walked all of it when fewer tracks had the tag.
        // Its absence has to be asked of every row all the same; asked as NOT IN, a row
        // without a path would drop out of "is not".
        if (c.op == "=" || c.op == "has")
            return tags == TagLookup::PerRow
                       ? test
                       : fmt::format(
                             "ts.path IN (SELECT tt.path FROM track_tags tt WHERE tt.tag {} AND tt.deleted_at IS NULL)",
                             match);
        if (c.op == "!=" || c.op == "!has") return "NOT " + test;
        return fail(fmt::format("unbekannter Tag-Operator '{}'", c.op));
    }
    if (c.field == "ai_lyrics_language") {
        if (!c.value.is_string()) return fail("Sprache muss Text sein");
        params.emplace_back(normalised_word(c.value));
        const std::string test = fmt::format(
            "EXISTS (SELECT 1 FROM ai_lyrics al WHERE al.track_path = ts.path AND lower(al.language_detected) = ?{})",
            params.size());
        if (c.op == "=") return test;
        if (c.op == "!=") return "NOT " + test;
        return fail(fmt::format("Sprache-Operator '{}' nicht erlaubt", c.op));
    }
    const FieldDef* field = nullptr;
    for (const auto& f : kFields)
        if (f.name == c.field) field = &f;
    if (!field) return fail(fmt::format("unbekanntes Feld '{}'", c.field));

    switch (field->kind) {
        case ValueKind::Text:
            if (!c.value.is_string()) return fail(fmt::format("Feld '{}' erwartet Text", c.field));
            params.emplace_back(c.value.get<std::string>());
            break;
        case ValueKind::Integer:
            if (!c.value.is_number()) return fail(fmt::format("Feld '{}' erwartet ganze Zahl", c.field));
            params.emplace_back(saturating_integer(c.value));
            break;
        case ValueKind::Real:
            if (!c.value.is_number()) return fail(fmt::format("Feld '{}' erwartet Zahl", c.field));
            params.emplace_back(c.value.get<double>());
            break;
    }

    const OperatorDef* op = nullptr;
    for (const auto& o : kOperators)
        if (o.name == c.op) op = &o;
    const bool allowed = op && ((field->kind == ValueKind::Text && op->text) ||
                                (field->kind == ValueKind::Integer && op->integer) ||
                                (field->kind == ValueKind::Real && op->real));
    if (!allowed) return fail(fmt::format("Operator '{}' nicht erlaubt für Feld '{}'", c.op, c.field));
    if (field->kind == ValueKind::Text && op->name != "like") {
        // An accented letter is stored as one character or as the base letter and a
        // combining mark, by what wrote the tag; the value is compared in both spellings
        // (a "like" pattern is the user's own and stays as written).
        const std::string typed = std::get<std::string>(params.back());
        params.pop_back();
        auto folded = op->name == "contains" ? sqlite::folded_patterns("%" + typed + "%")
                                             : std::vector<sqlite::FoldedPattern>{};
        if (!folded.empty()) {
            // LIKE ignores the case of ASCII letters only; the recently rated list searches
            // through "contains", and is to find "Die Ärzte" for "ärzte" and "Straße" for
            // "strasse" as the library does.
            std::string out = "(";
            if (is_ascii(typed)) {
                params.emplace_back("%" + typed + "%");
                out += fmt::format("{} LIKE ?{}", field->expr, params.size());
            }
            for (auto& p : folded) {
                params.emplace_back(std::move(p.folded));
                params.emplace_back(std::move(p.shape));
                const auto n = static_cast<int>(params.size());
                out += (out.size() > 1 ? " OR " : "") + sqlite::folded_like_sql(field->expr, n - 1, n);
            }
            return out + ")";
        }
        std::vector<std::string> forms{typed};
        for (std::string form : {to_nfc(typed), to_nfd(typed)})
            if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
        const std::string_view join = op->name == "!=" ? " AND " : " OR ";
        std::string out = "(";
        for (std::size_t i = 0; i < forms.size(); ++i) {
            params.emplace_back(op->name == "contains" ? "%" + forms[i] + "%" : std::move(forms[i]));
            out += fmt::format("{}{} {} ?{}", i ? join : "", field->expr, op->sql, params.size());
        }
        return out + ")";
    }
    if (field->may_be_unknown && !op->range)
        return fmt::format("({} {} NULLIF(?{}, 0))", field->expr, op->name == "!=" ? "IS NOT" : "IS", params.size());
    return fmt::format("({}{} {} ?{})", op->range ? "+" : "", field->expr, op->sql, params.size());
}

}  // namespace

Result<std::string> rule_to_sql(const RuleNode& node, std::vector<SqlParam>& params, unsigned depth, TagLookup tags) {
    if (depth > kMaxRuleDepth) return fail(fmt::format("Regelbaum zu tief (>{})", kMaxRuleDepth));
    if (const auto* c = std::get_if<RuleCond>(&node.node)) return cond_to_sql(*c, params, tags);
    const auto& g = std::get<RuleGroup>(node.node);
    if (g.children.empty()) return std::string("(1=1)");
    const std::string op = to_upper_unicode(g.op);
    std::string_view sep;
    if (op == "AND")
        sep = " AND ";
    else if (op == "OR")
        sep = " OR ";
    else
        return fail(fmt::format("unbekannter Logik-Operator '{}'", op));
    std::string out = "(";
    for (std::size_t i = 0; i < g.children.size(); ++i) {
        auto child = rule_to_sql(g.children[i], params, depth + 1, tags);
        if (!child) return child;
        if (i) out += sep;
        out += child.value();
    }
    out += ")";
    return out;
}

namespace {

// The checked pieces of a playlist's query, from which both the single statement and the
// statements of a read in parts are written.
struct QueryPieces {
    std::string where;
    std::vector<SqlParam> params;
    const OrderDef* order = nullptr;
};

constexpr std::string_view kTrackColumns =
    "ts.path, ts.title, ts.artist, ts.album, ts.rating, ts.play_count, ts.last_played, ts.duration, "
    "ts.rating_updated_at";
constexpr int kTrackColumnCount = 9;

// The values the user gave, one per condition of a compiled tree (at most seven levels).
// A text is bound once per spelling it is looked for in; those are not values of their own,
// and counting them refused a tree of 65 accented names.
std::size_t value_count(const RuleNode& node) noexcept {
    const auto* g = std::get_if<RuleGroup>(&node.node);
    if (!g) return 1;
    std::size_t n = 0;
    for (const auto& child : g->children) n += value_count(child);
    return n;
}

Result<QueryPieces> compile_pieces(const SmartPlaylist& playlist, TagLookup tags = TagLookup::ByTag) {
    QueryPieces q;
    auto where = rule_to_sql(playlist.rules, q.params, 0, tags);
    if (!where) return fail(where.error());
    q.where = std::move(where.value());
    if (const std::size_t values = value_count(playlist.rules); values > kMaxQueryParams)
        return fail(fmt::format("zu viele Parameter ({}) — breche ab", values));
    for (const auto& o : kOrders)
        if (o.key == playlist.order_by) q.order = &o;
    if (!q.order) return fail(fmt::format("unbekannte Sortierung '{}'", playlist.order_by));
    if (playlist.limit_n && (*playlist.limit_n < 1 || *playlist.limit_n > kMaxLimit))
        return fail("limit_n muss zwischen 1 und 10000 liegen");
    return q;
}

}  // namespace

namespace {

CompiledQuery statement_of(QueryPieces& p, const SmartPlaylist& playlist) {
    CompiledQuery q;
    q.sql = fmt::format("SELECT {} FROM track_stats ts WHERE {} ORDER BY {}", kTrackColumns, p.where, order_sql(*p.order));
    if (playlist.limit_n) q.sql += fmt::format(" LIMIT {}", *playlist.limit_n);
    q.params = std::move(p.params);
    return q;
}

// A paired device's, phone's or server's row of a recording that a file here also holds
// shares that file's counters and stars, so every rule that takes the one takes the other:
// listed both, the song played twice, once over the network. Such copies are left out,
// before the limit and the page are cut, so that the file here stands for the recording. The
// copies are looked up through the path key's ranges of the remote schemes, which in a
// library without them holds nothing to read; a hash of a block of digital silence names no
// one recording, and its copies stay.
void leave_out_copies_here(sqlite::Connection& conn, QueryPieces& p) {
    if (!conn.has_column("track_stats", "audio_hash")) return;
    auto st = conn.prepare(
        "SELECT r.rowid, r.audio_hash FROM track_stats r WHERE ((r.path >= 'peer://' AND r.path < 'peer:/0') OR "
        "(r.path >= 'source://' AND r.path < 'source:/0')) AND r.audio_hash IS NOT NULL AND EXISTS (SELECT 1 FROM "
        "track_stats h WHERE h.audio_hash = r.audio_hash AND instr(h.path, '://') = 0)");
    std::string rowids;
    while (st.step()) {
        if (stats::audio_hash_of_uniform_block(st.text_view(1))) continue;
        rowids += fmt::format("{}{}", rowids.empty() ? "" : ",", st.i64(0));
    }
    if (rowids.empty()) return;
    p.params.emplace_back("[" + rowids + "]");
    p.where = fmt::format("({} AND ts.rowid NOT IN (SELECT value FROM json_each(?{})))", p.where, p.params.size());
}

}  // namespace

Result<CompiledQuery> compile_to_sql(const SmartPlaylist& playlist) {
    auto pieces = compile_pieces(playlist);
    if (!pieces) return fail(pieces.error());
    return statement_of(pieces.value(), playlist);
}

namespace {

SmartPlaylistTrackRow track_row(const sqlite::Statement& st) {
    SmartPlaylistTrackRow t;
    t.path = st.text_view(0);
    t.title = st.opt_text_view(1);
    t.artist = st.opt_text_view(2);
    t.album = st.opt_text_view(3);
    // Left NULL by an upgrade or an import, the track is unrated and unplayed; read strictly,
    // that one row failed the whole list.
    t.rating = st.opt_i64(4).value_or(0);
    t.play_count = st.opt_i64(5).value_or(0);
    t.last_played = st.opt_text_view(6);
    t.duration = st.opt_f64(7).value_or(0.0);
    t.rating_updated_at = st.opt_text_view(8);
    return t;
}

// The statement of `sql`, or the failure text of every reader of the list.
Result<sqlite::Statement> prepared(sqlite::Connection& conn, std::string_view sql) {
    try {
        sqlite::define_fold_case(conn);
        return conn.prepare(sql);
    } catch (const sqlite::Error& e) {
        return fail(std::string("Prepare: ") + e.what());
    }
}

// Steps `st` from its start with `params` bound, handing each row to each(track, statement);
// the failure texts of every reader of the list.
template <class Each>
Result<void> step_track_rows(sqlite::Statement& st, const std::vector<SqlParam>& params, Each&& each) {
    try {
        st.reset();
        for (std::size_t i = 0; i < params.size(); ++i)
            std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, params[i]);
    } catch (const sqlite::Error& e) {
        return fail(std::string("Query: ") + e.what());
    }
    while (true) {
        try {
            if (!st.step()) break;
        } catch (const sqlite::Error& e) {
            return fail(std::string("Query: ") + e.what());
        }
        try {
            each(track_row(st), st);
        } catch (const sqlite::Error& e) {
            return fail(std::string("Row: ") + e.what());
        }
    }
    return {};
}

// Compiles and steps `playlist`, handing each row to `each`.
template <class Each>
Result<void> each_track_row(sqlite::Connection& conn, const SmartPlaylist& playlist, std::int64_t offset,
                            Each&& each) {
    auto pieces = compile_pieces(playlist);
    if (!pieces) return fail(pieces.error());
    try {
        leave_out_copies_here(conn, pieces.value());
    } catch (const sqlite::Error& e) {
        return fail(std::string("Query: ") + e.what());
    }
    CompiledQuery q = statement_of(pieces.value(), playlist);
    if (offset >= 1) {
        if (!playlist.limit_n) return fail("offset braucht limit_n");
        q.sql += fmt::format(" OFFSET {}", offset);
    }
    auto st = prepared(conn, q.sql);
    if (!st) return fail(st.error());
    return step_track_rows(st.value(), q.params,
                           [&](const SmartPlaylistTrackRow& t, const sqlite::Statement&) { each(t); });
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::in_place, *v) : std::nullopt;
}

// Grown by doubling, a list of 20 MB was copied on the way and faulted in twice its size, a
// tenth of the call. No list has more tracks than `bound`, so once a few are written the
// text is sized for all of them; pages never written are never touched.
class ListSizer {
public:
    explicit ListSizer(std::size_t bound) noexcept : bound_(bound) {}
    void written(JsonWriter& w, const SmartPlaylistTrackRow& r) {
        if (rows_++ >= kSample || bound_ <= kSample) return;
        const auto len = [](const std::optional<std::string_view>& t) { return t ? t->size() : 0; };
        sampled_ += kAroundTexts + r.path.size() + len(r.title) + len(r.artist) + len(r.album) + len(r.last_played) +
                    len(r.rating_updated_at);
        if (rows_ == kSample) w.reserve(sampled_ / kSample * bound_);
    }

private:
    static constexpr std::size_t kSample = 16;
    // A track's text is its texts and at most about this much more (keys, quotes, numbers):
    // the guess errs on the large side, as one too small doubles the text once more.
    static constexpr std::size_t kAroundTexts = 200;
    std::size_t bound_, rows_ = 0, sampled_ = 0;
};

std::size_t row_count(sqlite::Connection& conn) {
    try {
        return static_cast<std::size_t>(
            std::max<std::int64_t>(conn.query_int("SELECT COUNT(*) FROM track_stats").value_or(0), 0));
    } catch (const sqlite::Error&) {
        return 0;  // then the list grows as it goes; the query itself reports what is wrong
    }
}

// ------------------------------------------------------------------ reading in parts

// How the sort key's terms are laid out in a row's key: words compared as unsigned numbers,
// one after another, in which every value's place in SQLite's order (NULL first, then by
// value; a descending term with its words inverted) is already worked out when the row is
// read, so that the sort and the merge compare one or two integers per term instead of
// values of any type. An integer term takes one word; a text term two: its first 15 bytes
// and its length up to 15, which order every pair of texts except two that share their
// first 15 bytes, compared then by their bytes kept beside.
struct KeyTerm {
    std::size_t at = 0;    // its first word
    std::size_t text = 0;  // a text term: its place among the texts kept per row
    TermKind kind = TermKind::Integer;
    bool desc = false;
};
struct SortKeys {
    std::array<KeyTerm, std::tuple_size_v<decltype(OrderDef::terms)>> terms{};
    std::size_t count = 0, words = 0, texts = 0;
    explicit SortKeys(std::span<const OrderTerm> order) noexcept : count(order.size()) {
        for (std::size_t t = 0; t < count; ++t) {
            const bool text = order[t].kind == TermKind::Text;
            terms[t] = {words, texts, order[t].kind, order[t].desc()};
            words += text ? 2 : 1;
            texts += text ? 1 : 0;
        }
    }
};

// The length byte of a text that the two words do not hold whole.
constexpr std::uint64_t kLongText = 16;

// One range of rowids as read: the text of its tracks one after another, where each begins
// and ends, per track its key's words and where its long texts are kept, and the tracks in
// the list's order.
struct Part {
    std::string text;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;  // begin, length
    std::vector<std::uint64_t> keys;  // words per row, row after row; once sorted, in `order`
    std::vector<std::uint64_t> long_texts;  // per row and text term: offset << 32 | length
    std::string key_text;
    std::vector<std::uint32_t> order;
    bool failed = false;
};

// The column of each sort term in a part's row: the track's own column where the term is
// one of them, else one selected after them. Every column read costs each row of every part
// (a text is copied out of the page), so a term is not selected a second time.
std::vector<int> sort_columns(std::span<const OrderTerm> terms, std::string& select) {
    std::vector<int> cols;
    int extra = kTrackColumnCount;
    for (const auto& t : terms) {
        int col = 0;
        std::string_view rest = kTrackColumns;
        for (; !rest.empty(); ++col) {
            const auto cut = std::min(rest.find(", "), rest.size());
            if (rest.substr(0, cut) == t.expr) break;
            rest.remove_prefix(std::min(cut + 2, rest.size()));
        }
        if (rest.empty()) {
            select += fmt::format(", {}", t.expr);
            col = extra++;
        }
        cols.push_back(col);
    }
    return cols;
}

// A sort term's value: from the track's column where the term is one (read and checked for
// the answer already), else read from its own column once. A value of another kind than the
// term's throws RowError.
std::optional<std::int64_t> integer_term(const SmartPlaylistTrackRow& row, const sqlite::Statement& st, int col) {
    switch (col) {
        case 4: return row.rating;
        case 5: return row.play_count;
        default: return st.opt_i64(col);
    }
}
std::optional<std::string_view> text_term(const SmartPlaylistTrackRow& row, const sqlite::Statement& st, int col) {
    switch (col) {
        case 0: return row.path;
        case 1: return row.title;
        case 2: return row.artist;
        case 3: return row.album;
        case 6: return row.last_played;
        case 8: return row.rating_updated_at;
        default: return st.opt_text_view(col);
    }
}

// Appends the row's key to the part. A value of another kind than its term's column holds
// (a text among integers, a real, a blob) throws RowError, and the least integer where NULL
// may be too answers false: the words do not place them, and the single statement answers
// such a list instead.
bool keep_sort_key(Part& part, const SmartPlaylistTrackRow& row, const sqlite::Statement& st, const SortKeys& keys,
                   std::span<const int> cols) {
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    for (std::size_t t = 0; t < keys.count; ++t) {
        const KeyTerm& term = keys.terms[t];
        const std::uint64_t flip = term.desc ? ~std::uint64_t{0} : 0;
        if (term.kind != TermKind::Text) {
            const auto v = integer_term(row, st, cols[t]);
            if (!v) {
                if (term.kind == TermKind::Rowid) return false;
                part.keys.push_back(flip);  // NULL, below every integer
                continue;
            }
            if (*v == std::numeric_limits<std::int64_t>::min() && term.kind != TermKind::Rowid) return false;
            part.keys.push_back((static_cast<std::uint64_t>(*v) ^ kSign) ^ flip);
            continue;
        }
        std::uint64_t hi = 0, lo = 0, kept = 0;  // NULL: below every text, whose length byte is 1 or more
        if (const auto text = text_term(row, st, cols[t])) {
            unsigned char bytes[16] = {};
            std::memcpy(bytes, text->data(), std::min<std::size_t>(text->size(), 15));
            bytes[15] = static_cast<unsigned char>(std::min<std::size_t>(text->size(), 15) + 1);
            for (int i = 0; i < 8; ++i) hi = hi << 8 | bytes[i];
            for (int i = 8; i < 16; ++i) lo = lo << 8 | bytes[i];
            if (text->size() >= 15) {
                kept = static_cast<std::uint64_t>(part.key_text.size()) << 32 | text->size();
                part.key_text.append(*text);
            }
        }
        part.keys.push_back(hi ^ flip);
        part.keys.push_back(lo ^ flip);
        part.long_texts.push_back(kept);
    }
    return true;
}

// Ends the read transactions of the readers begun for one snapshot, whatever happens.
class ReadSnapshot {
public:
    explicit ReadSnapshot(std::span<sqlite::Connection> readers) noexcept : readers_(readers) {}
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;
    ~ReadSnapshot() { end(); }

    // Begins a read transaction on every reader while `conn` notices no commit of another
    // connection: `conn`'s data version is the same before the first began and after the
    // last, so all of them read the file as last committed before the first began. A few
    // tries, as a writer commits between two; false when none succeeded.
    bool begin(sqlite::Connection& conn, const std::function<void()>& began) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            const auto before = conn.query_int("PRAGMA data_version");
            for (auto& r : readers_) {
                r.exec("BEGIN");
                ++begun_;
                r.query_int("PRAGMA schema_version");  // the read transaction starts with a read
                if (began) began();
            }
            if (conn.query_int("PRAGMA data_version") == before) return true;
            end();
        }
        return false;
    }

private:
    void end() noexcept {
        for (std::size_t i = 0; i < begun_; ++i) {
            try {
                readers_[i].exec("COMMIT");
            } catch (const sqlite::Error&) {
            }
        }
        begun_ = 0;
    }
    std::span<sqlite::Connection> readers_;
    std::size_t begun_ = 0;
};

// Rowids from `lo` to `hi` cut into `n` ranges that together cover every rowid, the first
// open below and the last above (rows may come in before the read begins). A range that
// would hold no rowid is written as one that matches nothing.
std::vector<std::pair<std::int64_t, std::int64_t>> rowid_ranges(std::int64_t lo, std::int64_t hi, std::size_t n) {
    using Wide = __int128;
    constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
    constexpr Wide kEnd = Wide(std::numeric_limits<std::int64_t>::max()) + 1;
    const Wide width = (Wide(hi) - lo) / static_cast<Wide>(n) + 1;
    const auto start = [&](std::size_t i) -> Wide {
        if (i == 0) return kMin;
        if (i == n) return kEnd;
        return std::min<Wide>(Wide(lo) + static_cast<Wide>(i) * width, kEnd);
    };
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (std::size_t i = 0; i < n; ++i) {
        const Wide from = start(i), to = start(i + 1) - 1;
        if (from > to)
            out.emplace_back(1, 0);
        else
            out.emplace_back(static_cast<std::int64_t>(from), static_cast<std::int64_t>(to));
    }
    return out;
}

// Whether the track `ra` of `a` comes before the track `rb` of `b` by the key.
bool sorts_before(const SortKeys& keys, const Part& a, std::size_t ra, const Part& b, std::size_t rb) noexcept {
    const std::uint64_t* ka = &a.keys[ra * keys.words];
    const std::uint64_t* kb = &b.keys[rb * keys.words];
    for (std::size_t t = 0; t < keys.count; ++t) {
        const KeyTerm& term = keys.terms[t];
        const std::size_t w = term.at;
        if (ka[w] != kb[w]) return ka[w] < kb[w];
        if (term.kind != TermKind::Text) continue;
        if (ka[w + 1] != kb[w + 1]) return ka[w + 1] < kb[w + 1];
        if (((term.desc ? ~ka[w + 1] : ka[w + 1]) & 0xFF) != kLongText) continue;
        // Two texts of 15 bytes or more that begin alike.
        const auto text = [&](const Part& p, std::size_t r) {
            const std::uint64_t kept = p.long_texts[r * keys.texts + term.text];
            return std::string_view(p.key_text.data() + (kept >> 32), kept & 0xFFFFFFFFu);
        };
        const int c = text(a, ra).compare(text(b, rb));
        if (c != 0) return term.desc ? c > 0 : c < 0;
    }
    return false;
}

// A track of a part: the part and its row.
using Placed = std::pair<std::uint32_t, std::uint32_t>;

// The tracks of each part p from its place next[p] to to[p] in its order, merged into the
// list's order at `out`: a tournament of the parts' first tracks, each track placed costing
// one comparison per level (five for 32 parts) instead of one per part.
void merge_parts(const SortKeys& terms, std::span<const Part> parts, std::vector<std::size_t> next,
                 std::span<const std::size_t> to, Placed* out) {
    std::size_t leaves = 1, left = 0;
    while (leaves < parts.size()) leaves *= 2;
    for (std::size_t p = 0; p < parts.size(); ++p) left += to[p] - next[p];
    const auto first = [&](std::size_t a, std::size_t b) {
        const bool a_done = a >= parts.size() || next[a] == to[a];
        const bool b_done = b >= parts.size() || next[b] == to[b];
        if (a_done || b_done) return !a_done;
        return sorts_before(terms, parts[a], next[a], parts[b], next[b]);
    };
    std::vector<std::size_t> winner(2 * leaves), loser(leaves);
    for (std::size_t p = 0; p < leaves; ++p) winner[leaves + p] = p;
    for (std::size_t j = leaves - 1; j >= 1; --j) {
        const std::size_t a = winner[2 * j], b = winner[2 * j + 1];
        const bool a_wins = first(a, b);
        winner[j] = a_wins ? a : b;
        loser[j] = a_wins ? b : a;
    }
    std::size_t best = winner[1];
    for (; left > 0; --left) {
        *out++ = {static_cast<std::uint32_t>(best), parts[best].order[next[best]]};
        ++next[best];
        for (std::size_t j = (leaves + best) / 2; j >= 1; j /= 2)
            if (first(loser[j], best)) std::swap(loser[j], best);
    }
}

// Where the merged list is cut into `pieces` that merge on their own: before tracks taken at
// even steps of the list's order, chosen among tracks taken at even steps of every part (a
// part is a range of rowids, and where an order follows the rowids, as the recently added
// one mostly does, one part's steps would leave nearly all tracks to one piece). Each part is
// cut before its first track that does not come before the chosen one; no two tracks tie,
// so every track of a piece comes before every track of the next. cut[k][p]: where piece k
// begins in part p; cut[pieces] holds the parts' ends.
std::vector<std::vector<std::size_t>> merge_cuts(const SortKeys& terms, std::span<const Part> parts,
                                                 std::size_t pieces) {
    std::vector<Placed> samples;  // part, place in its order
    for (std::size_t p = 0; p < parts.size(); ++p)
        for (std::size_t j = 1; j < pieces; ++j)
            if (const std::size_t at = j * parts[p].rows.size() / pieces; at < parts[p].rows.size())
                samples.emplace_back(static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(at));
    std::sort(samples.begin(), samples.end(), [&](const Placed& x, const Placed& y) {
        return sorts_before(terms, parts[x.first], x.second, parts[y.first], y.second);
    });
    std::vector<std::vector<std::size_t>> cut(pieces + 1, std::vector<std::size_t>(parts.size(), 0));
    for (std::size_t p = 0; p < parts.size(); ++p) cut[pieces][p] = parts[p].rows.size();
    for (std::size_t k = 1; k < pieces; ++k) {
        if (samples.empty()) break;
        const auto [sp, at] = samples[k * samples.size() / pieces];
        for (std::size_t p = 0; p < parts.size(); ++p) {
            std::size_t lo = 0, hi = parts[p].rows.size();
            while (lo < hi) {
                const std::size_t mid = lo + (hi - lo) / 2;
                if (sorts_before(terms, parts[p], mid, parts[sp], at))
                    lo = mid + 1;
                else
                    hi = mid;
            }
            cut[k][p] = lo;
        }
    }
    return cut;
}

// Each reader's share of the table is cut this much finer, and a reader takes the next range
// as it is done with one: a part that a busy machine slows down then reads fewer ranges
// instead of holding up the answer, which waits for the last.
inline constexpr std::size_t kRangesPerReader = 4;

// The list read by `readers` at the same time and in one snapshot, each taking ranges of
// rowids as it gets to them, and put together in the playlist's order: each range's tracks
// sorted as SQLite sorts and the ranges' lists merged, or all tracks shuffled as one. The
// tracks are sorted here rather than by SQLite, whose sorter copies every column of every
// row into its records and back: for the rating order that was two fifths of a part's time.
// Nothing when a part could not be read: the single statement then answers, with its own
// failure if there is one.
std::optional<std::string> read_in_parts(sqlite::Connection& conn, std::span<sqlite::Connection> readers,
                                         QueryPieces q, std::size_t bound, const ParallelReading& how) {
    const auto lo = conn.query_int("SELECT MIN(rowid) FROM track_stats");
    const auto hi = conn.query_int("SELECT MAX(rowid) FROM track_stats");
    if (!lo || !hi) return std::nullopt;
    ReadSnapshot snapshot(readers);
    if (!snapshot.begin(conn, how.reader_began)) return std::nullopt;
    // In the parts' snapshot: a file here removed meanwhile leaves its copy in the list.
    leave_out_copies_here(readers.front(), q);
    const auto terms = q.order->sort_terms();
    std::string sql = fmt::format("SELECT {}", kTrackColumns);
    const std::vector<int> key_columns = sort_columns(terms, sql);
    const SortKeys keys(terms);
    // The index a sort key or a rule might be read through would have every part walk all of
    // it; the range of rowids is the one thing to look up by.
    sql += fmt::format(" FROM track_stats ts NOT INDEXED WHERE {} AND ts.rowid BETWEEN ?{} AND ?{}", q.where,
                       q.params.size() + 1, q.params.size() + 2);

    const auto ranges = rowid_ranges(*lo, *hi, readers.size() * kRangesPerReader);
    std::atomic<std::size_t> next_range{0};
    std::vector<Part> parts(ranges.size());  // one per range, whichever reader reads it
    const std::size_t part_bound = std::min(bound, 2 * bound / parts.size() + 16);
    // A range is sorted as soon as it is read, while its values are still in the cache, and
    // by the reader that read it: a reader's sort of all it had read made a tail that the
    // others waited for.
    const auto read_range = [&](sqlite::Statement& st, std::vector<SqlParam>& params, Part& part) {
        JsonWriter w;
        ListSizer sizer(part_bound);
        bool keyed = true;
        auto done = step_track_rows(st, params, [&](const SmartPlaylistTrackRow& row, const sqlite::Statement& row_st) {
            const std::size_t at = w.size() + (part.rows.empty() ? 0 : 1);
            write_value(w, row);
            part.rows.emplace_back(static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(w.size() - at));
            sizer.written(w, row);
            if (keyed) keyed = keep_sort_key(part, row, row_st, keys, key_columns);
        });
        part.failed = !done || !keyed || w.size() > std::numeric_limits<std::uint32_t>::max();
        part.text = w.take();
        if (part.failed || terms.empty()) return;
        part.order.resize(part.rows.size());
        for (std::size_t r = 0; r < part.order.size(); ++r) part.order[r] = static_cast<std::uint32_t>(r);
        std::sort(part.order.begin(), part.order.end(),
                  [&](std::uint32_t x, std::uint32_t y) { return sorts_before(keys, part, x, part, y); });
        // The merge reads the keys in this order: laid out so, it reads them one after
        // another instead of all over the part.
        const auto in_order = [&](std::vector<std::uint64_t>& v, std::size_t per_row) {
            if (per_row == 0) return;
            std::vector<std::uint64_t> sorted(v.size());
            for (std::size_t k = 0; k < part.order.size(); ++k)
                std::copy_n(&v[part.order[k] * per_row], per_row, &sorted[k * per_row]);
            v = std::move(sorted);
        };
        in_order(part.keys, keys.words);
        in_order(part.long_texts, keys.texts);
    };
    // Isolated: this thread holds the statistics lock while it waits, and must not take up
    // another caller's task meanwhile (one that wants the lock would wait on us for ever).
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, readers.size(), [&](std::size_t i) {
            std::vector<SqlParam> params = q.params;
            params.emplace_back(std::int64_t{0});
            params.emplace_back(std::int64_t{0});
            std::optional<sqlite::Statement> st;  // one per reader, stepped again for each range
            for (std::size_t r; (r = next_range.fetch_add(1)) < ranges.size();) {
                params[params.size() - 2] = ranges[r].first;
                params.back() = ranges[r].second;
                try {
                    if (!st) {
                        auto made = prepared(readers[i], sql);
                        if (made) st.emplace(std::move(made.value()));
                    }
                    if (st)
                        read_range(*st, params, parts[r]);
                    else
                        parts[r].failed = true;
                } catch (const std::exception&) {
                    parts[r].failed = true;
                }
                // The answer is the single statement's now.
                if (parts[r].failed) next_range.store(ranges.size());
            }
        });
    });
    std::size_t total = 2, count = 0;
    for (const auto& part : parts) {
        if (part.failed) return std::nullopt;
        for (const auto& [at, len] : part.rows) total += len;
        count += part.rows.size();
    }
    if (count > 1) total += count - 1;

    // The tracks in the list's order first, then the text copied into place, both in pieces
    // on the parts' threads, and the answer's text laid out meanwhile: on one thread the copy
    // of a 20 MB list was a fifth of the call, and its merge and layout another tenth.
    const std::size_t pieces = parts.size();
    std::vector<Placed> placed(count);
    std::vector<std::size_t> piece_start(pieces + 1, count), piece_bytes(pieces, 0);
    std::vector<std::vector<std::size_t>> cut;
    if (terms.empty()) {
        // One uniform shuffle of all tracks, as ORDER BY RANDOM() gives.
        std::size_t k = 0;
        for (std::size_t p = 0; p < parts.size(); ++p)
            for (std::size_t r = 0; r < parts[p].rows.size(); ++r)
                placed[k++] = {static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(r)};
        std::mt19937_64 random(std::random_device{}());
        std::shuffle(placed.begin(), placed.end(), random);
        for (std::size_t k = 0; k < pieces; ++k) piece_start[k] = k * count / pieces;
    } else {
        cut = merge_cuts(keys, parts, pieces);
        for (std::size_t k = 0; k < pieces; ++k) {
            piece_start[k] = 0;
            for (const std::size_t c : cut[k]) piece_start[k] += c;
        }
    }
    std::string out;
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_invoke([&] { out.assign(total, ','); },
                             [&] {
                                 tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t k) {
                                     Placed* const first = placed.data() + piece_start[k];
                                     if (!terms.empty()) merge_parts(keys, parts, cut[k], cut[k + 1], first);
                                     std::size_t bytes = 0;
                                     for (const Placed* t = first; t != placed.data() + piece_start[k + 1]; ++t)
                                         bytes += parts[t->first].rows[t->second].second + 1;
                                     piece_bytes[k] = bytes;
                                 });
                             });
    });
    out.front() = '[';
    out.back() = ']';
    std::vector<std::size_t> piece_at(pieces, 1);
    for (std::size_t k = 1; k < pieces; ++k) piece_at[k] = piece_at[k - 1] + piece_bytes[k - 1];
    tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, pieces, [&](std::size_t k) {
            std::size_t at = piece_at[k];
            for (std::size_t i = piece_start[k]; i != piece_start[k + 1]; ++i) {
                const Part& part = parts[placed[i].first];
                const auto [begin, len] = part.rows[placed[i].second];
                std::memcpy(out.data() + at, part.text.data() + begin, len);
                at += len + 1;
            }
        });
    });
    return out;
}

}  // namespace

Result<std::vector<SmartPlaylistTrack>> run_smart_playlist_query(sqlite::Connection& conn,
                                                                 const SmartPlaylist& playlist, std::int64_t offset) {
    std::vector<SmartPlaylistTrack> out;
    auto done = each_track_row(conn, playlist, offset, [&](const SmartPlaylistTrackRow& r) {
        out.push_back(SmartPlaylistTrack{std::string(r.path), owned(r.title), owned(r.artist), owned(r.album), r.rating,
                                         r.play_count, owned(r.last_played), r.duration, owned(r.rating_updated_at)});
    });
    if (!done) return fail(done.error());
    return out;
}

Result<WrittenJson<std::vector<SmartPlaylistTrack>>> write_smart_playlist_query(sqlite::Connection& conn,
                                                                                const SmartPlaylist& playlist,
                                                                                std::int64_t offset,
                                                                                stats::StoreReaders* readers,
                                                                                ParallelReading how) {
    std::size_t bound = row_count(conn);
    if (playlist.limit_n)
        bound = std::min(bound, static_cast<std::size_t>(std::max<std::int64_t>(*playlist.limit_n, 0)));

    // A long list without a limit is read in parts at once, one range of rowids each.
    if (readers && !playlist.limit_n && offset < 1 && bound >= how.min_rows && !conn.in_transaction()) {
        // Each part runs its statement over ranges of rowids without an index of the track rows.
        auto pieces = compile_pieces(playlist, TagLookup::PerRow);
        std::string file;
        try {
            file = conn.query_text("SELECT file FROM pragma_database_list WHERE name = 'main'").value_or("");
        } catch (const sqlite::Error&) {
        }
        if (pieces && !file.empty()) {
            const auto cores = static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()));
            const std::size_t parts =
                how.parts ? how.parts : std::clamp<std::size_t>(bound / kRowsPerPart, 2, std::min<std::size_t>(cores, 8));
            std::optional<std::string> text;
            try {
                text = readers->with(file, parts, [&](std::span<sqlite::Connection> rs) {
                    return read_in_parts(conn, rs, pieces.value(), bound, how);
                });
            } catch (const sqlite::Error&) {
                // A reader that cannot be opened: the single statement reads it all.
            }
            if (text) return WrittenJson<std::vector<SmartPlaylistTrack>>{std::move(*text)};
        }
    }

    JsonWriter w;
    w.begin_array();
    ListSizer sizer(bound);
    auto done = each_track_row(conn, playlist, offset, [&](const SmartPlaylistTrackRow& r) {
        write_value(w, r);
        sizer.written(w, r);
    });
    if (!done) return fail(done.error());
    w.end_array();
    std::string text = w.take();
    // A much shorter list than the guess is copied to its size.
    if (text.capacity() > 2 * text.size() + 4096) text.shrink_to_fit();
    return WrittenJson<std::vector<SmartPlaylistTrack>>{std::move(text)};
}

}  // namespace mavelin::playlists
