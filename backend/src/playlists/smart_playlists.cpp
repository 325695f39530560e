#include "playlists/smart_playlists.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/json_decode.hpp"
#include "core/json_depth.hpp"
#include "core/text.hpp"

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
};

constexpr std::array<FieldDef, 11> kFields{{
    {"title", ValueKind::Text, "COALESCE(ts.title, '')"},
    {"artist", ValueKind::Text, "COALESCE(ts.artist, '')"},
    {"album", ValueKind::Text, "COALESCE(ts.album, '')"},
    {"rating", ValueKind::Integer, "ts.rating"},
    {"play_count", ValueKind::Integer, "ts.play_count"},
    {"skip_count", ValueKind::Integer, "ts.skip_count"},
    {"complete_count", ValueKind::Integer, "ts.complete_count"},
    {"rated_days_ago", ValueKind::Integer,
     "CAST(COALESCE(julianday('now') - julianday(ts.rating_updated_at), 99999) AS INTEGER)"},
    {"last_played_days_ago", ValueKind::Integer,
     "CAST(COALESCE(julianday('now') - julianday(ts.last_played), 99999) AS INTEGER)"},
    {"duration", ValueKind::Real, "ts.duration"},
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

struct OrderDef {
    std::string_view key;
    std::string_view sql;
};

// The recently rated order is also the key of idx_track_stats_recently_rated, term by term
// as written here: the planner reads the list off that index only while the two agree.
constexpr std::array<OrderDef, 8> kOrders{{
    {"random", "RANDOM()"},
    {"", "RANDOM()"},
    {"title", "ts.title ASC"},
    {"rating", "ts.rating DESC, ts.play_count DESC"},
    {"play_count", "ts.play_count DESC"},
    {"last_played", "ts.last_played DESC"},
    {"recently_added", "ts.first_played DESC"},
    {"recently_rated", "ts.rating_updated_at IS NULL, ts.rating_updated_at DESC, ts.rating DESC, ts.path"},
}};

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

// Trimmed, ASCII letters lower-cased: the stored form of tags and language codes.
std::string normalised_word(const json& v) { return ascii_lower(trim_unicode(v.get_ref<const std::string&>())); }

Result<std::string> cond_to_sql(const RuleCond& c, std::vector<SqlParam>& params) {
    if (c.field == "tag") {
        if (!c.value.is_string()) return fail("Tag-Regel braucht String-Wert");
        std::string tag = normalised_word(c.value);
        if (tag.empty()) return fail("leerer Tag-Wert");
        params.emplace_back(std::move(tag));
        const std::string test = fmt::format(
            "EXISTS (SELECT 1 FROM track_tags tt WHERE tt.path = ts.path AND tt.tag = ?{} AND tt.deleted_at IS NULL)",
            params.size());
        if (c.op == "=" || c.op == "has") return test;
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
    if (op->name == "contains") params.back() = "%" + std::get<std::string>(params.back()) + "%";
    return fmt::format("({}{} {} ?{})", op->range ? "+" : "", field->expr, op->sql, params.size());
}

}  // namespace

Result<std::string> rule_to_sql(const RuleNode& node, std::vector<SqlParam>& params, unsigned depth) {
    if (depth > kMaxRuleDepth) return fail(fmt::format("Regelbaum zu tief (>{})", kMaxRuleDepth));
    if (const auto* c = std::get_if<RuleCond>(&node.node)) return cond_to_sql(*c, params);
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
        auto child = rule_to_sql(g.children[i], params, depth + 1);
        if (!child) return child;
        if (i) out += sep;
        out += child.value();
    }
    out += ")";
    return out;
}

Result<CompiledQuery> compile_to_sql(const SmartPlaylist& playlist) {
    CompiledQuery q;
    auto where = rule_to_sql(playlist.rules, q.params, 0);
    if (!where) return fail(where.error());
    if (q.params.size() > kMaxQueryParams) return fail(fmt::format("zu viele Parameter ({}) — breche ab", q.params.size()));
    const OrderDef* order = nullptr;
    for (const auto& o : kOrders)
        if (o.key == playlist.order_by) order = &o;
    if (!order) return fail(fmt::format("unbekannte Sortierung '{}'", playlist.order_by));
    std::string limit;
    if (playlist.limit_n) {
        if (*playlist.limit_n < 1 || *playlist.limit_n > kMaxLimit) return fail("limit_n muss zwischen 1 und 10000 liegen");
        limit = fmt::format(" LIMIT {}", *playlist.limit_n);
    }
    q.sql = fmt::format(
        "SELECT ts.path, ts.title, ts.artist, ts.album, ts.rating, ts.play_count, ts.last_played, ts.duration, "
        "ts.rating_updated_at FROM track_stats ts WHERE {} ORDER BY {}{}",
        where.value(), order->sql, limit);
    return q;
}

namespace {

// Compiles and steps `playlist`, handing each row to `each`; the failure texts of both
// readers of the list.
template <class Each>
Result<void> each_track_row(sqlite::Connection& conn, const SmartPlaylist& playlist, std::int64_t offset,
                            Each&& each) {
    auto compiled = compile_to_sql(playlist);
    if (!compiled) return fail(compiled.error());
    CompiledQuery& q = compiled.value();
    if (offset >= 1) {
        if (!playlist.limit_n) return fail("offset braucht limit_n");
        q.sql += fmt::format(" OFFSET {}", offset);
    }
    sqlite::Statement st;
    try {
        st = conn.prepare(q.sql);
    } catch (const sqlite::Error& e) {
        return fail(std::string("Prepare: ") + e.what());
    }
    try {
        for (std::size_t i = 0; i < q.params.size(); ++i)
            std::visit([&](const auto& v) { st.bind(static_cast<int>(i + 1), v); }, q.params[i]);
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
            SmartPlaylistTrackRow t;
            t.path = st.text_view(0);
            t.title = st.opt_text_view(1);
            t.artist = st.opt_text_view(2);
            t.album = st.opt_text_view(3);
            t.rating = st.i64(4);
            t.play_count = st.i64(5);
            t.last_played = st.opt_text_view(6);
            t.duration = st.opt_f64(7).value_or(0.0);
            t.rating_updated_at = st.opt_text_view(8);
            each(t);
        } catch (const sqlite::Error& e) {
            return fail(std::string("Row: ") + e.what());
        }
    }
    return {};
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
    return v ? std::optional<std::string>(std::in_place, *v) : std::nullopt;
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
                                                                                std::int64_t offset) {
    // Grown by doubling, a list of 20 MB was copied on the way and faulted in twice its size,
    // a tenth of the call. No list has more tracks than the table has rows, so once a few are
    // written the text is sized for all of them; pages never written are never touched, and a
    // much shorter list is copied to its size at the end.
    constexpr std::size_t kSample = 16;
    std::size_t bound = 0;
    try {
        bound = static_cast<std::size_t>(
            std::max<std::int64_t>(conn.query_int("SELECT COUNT(*) FROM track_stats").value_or(0), 0));
    } catch (const sqlite::Error&) {
        // Then the list grows as it goes; the query itself reports what is wrong.
    }
    if (playlist.limit_n)
        bound = std::min(bound, static_cast<std::size_t>(std::max<std::int64_t>(*playlist.limit_n, 0)));
    // A track's text is its texts and at most about this much more (keys, quotes, numbers):
    // the guess errs on the large side, as one too small doubles the text once more.
    constexpr std::size_t kAroundTexts = 200;
    JsonWriter w;
    w.begin_array();
    std::size_t rows = 0, sampled = 0;
    auto done = each_track_row(conn, playlist, offset, [&](const SmartPlaylistTrackRow& r) {
        write_value(w, r);
        if (rows++ >= kSample || bound <= kSample) return;
        const auto len = [](const std::optional<std::string_view>& t) { return t ? t->size() : 0; };
        sampled += kAroundTexts + r.path.size() + len(r.title) + len(r.artist) + len(r.album) + len(r.last_played) +
                   len(r.rating_updated_at);
        if (rows == kSample) w.reserve(sampled / kSample * bound);
    });
    if (!done) return fail(done.error());
    w.end_array();
    std::string text = w.take();
    if (text.capacity() > 2 * text.size() + 4096) text.shrink_to_fit();
    return WrittenJson<std::vector<SmartPlaylistTrack>>{std::move(text)};
}

}  // namespace mavelin::playlists
