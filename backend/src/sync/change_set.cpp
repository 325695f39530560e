#include "sync/change_set.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace mavelin::sync {

// ---------------------------------------------------------------- writing

std::string json_float_text(double v) {
    if (!std::isfinite(v)) return "null";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-d.ddde+XX"
    const bool neg = sci.front() == '-';
    if (neg) sci.remove_prefix(1);
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exp = 0;
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = neg ? "-" : "";
    const double mag = std::fabs(v);
    if (mag >= 1e-5 && mag < 1e16) {
        const int n = static_cast<int>(digits.size());
        if (exp >= 0) {
            if (exp + 1 >= n) {
                out += digits + std::string(static_cast<std::size_t>(exp + 1 - n), '0') + ".0";
            } else {
                out += digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." +
                       digits.substr(static_cast<std::size_t>(exp + 1));
            }
        } else {
            out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += "e" + std::to_string(exp);
    }
    return out;
}

namespace {

void put_string(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
}

// One object: its members rendered, then written in the order asked for.
class ObjectWriter {
public:
    explicit ObjectWriter(KeyOrder order) : order_(order) {}
    ObjectWriter& text(std::string_view k, std::string_view v) {
        std::string s;
        put_string(s, v);
        return raw(k, std::move(s));
    }
    ObjectWriter& opt_text(std::string_view k, const std::optional<std::string>& v) {
        return v ? text(k, *v) : raw(k, "null");
    }
    ObjectWriter& i64(std::string_view k, std::int64_t v) { return raw(k, std::to_string(v)); }
    ObjectWriter& u64(std::string_view k, std::uint64_t v) { return raw(k, std::to_string(v)); }
    ObjectWriter& opt_i64(std::string_view k, const std::optional<std::int64_t>& v) {
        return raw(k, v ? std::to_string(*v) : "null");
    }
    ObjectWriter& f64(std::string_view k, double v) { return raw(k, json_float_text(v)); }
    ObjectWriter& boolean(std::string_view k, bool v) { return raw(k, v ? "true" : "false"); }
    ObjectWriter& raw(std::string_view k, std::string v) {
        members_.emplace_back(k, std::move(v));
        return *this;
    }
    void write(std::string& out) {
        if (order_ == KeyOrder::Sorted)
            std::sort(members_.begin(), members_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        out += '{';
        bool first = true;
        for (auto& [k, v] : members_) {
            if (!first) out += ',';
            first = false;
            put_string(out, k);
            out += ':';
            out += v;
        }
        out += '}';
    }

private:
    KeyOrder order_;
    std::vector<std::pair<std::string_view, std::string>> members_;
};

void write_row(std::string& out, const CounterRow& r, KeyOrder o) {
    ObjectWriter(o)
        .text("key", r.key)
        .text("device", r.device)
        .i64("plays", r.plays)
        .i64("skips", r.skips)
        .i64("completes", r.completes)
        .f64("play_time", r.play_time)
        .opt_text("first_played", r.first_played)
        .opt_text("last_played", r.last_played)
        .write(out);
}
void write_row(std::string& out, const RatingRow& r, KeyOrder o) {
    ObjectWriter(o).text("key", r.key).i64("rating", r.rating).text("hlc", r.hlc).write(out);
}
void write_row(std::string& out, const TagRow& r, KeyOrder o) {
    ObjectWriter(o).text("key", r.key).text("tag", r.tag).boolean("deleted", r.deleted).text("hlc", r.hlc).write(out);
}
void write_row(std::string& out, const PlaylistRow& r, KeyOrder o) {
    ObjectWriter(o)
        .text("name", r.name)
        .text("rules_json", r.rules_json)
        .opt_i64("limit_n", r.limit_n)
        .text("order_by", r.order_by)
        .boolean("deleted", r.deleted)
        .text("hlc", r.hlc)
        .write(out);
}
void write_row(std::string& out, const SessionRow& r, KeyOrder o) {
    ObjectWriter(o)
        .text("uuid", r.uuid)
        .text("key", r.key)
        .text("origin_device", r.origin_device)
        .text("path_hint", r.path_hint)
        .text("started_at", r.started_at)
        .opt_text("ended_at", r.ended_at)
        .f64("played_duration", r.played_duration)
        .boolean("was_skipped", r.was_skipped)
        .boolean("was_completed", r.was_completed)
        .boolean("naturally_ended", r.naturally_ended)
        .opt_i64("play_hour", r.play_hour)
        .opt_i64("play_weekday", r.play_weekday)
        .opt_text("source", r.source)
        .opt_text("listening_session_id", r.listening_session_id)
        .opt_text("data_quality_flag", r.data_quality_flag)
        .write(out);
}
void write_row(std::string& out, const FeedbackRow& r, KeyOrder o) {
    ObjectWriter(o)
        .text("uuid", r.uuid)
        .text("key", r.key)
        .text("origin_device", r.origin_device)
        .text("path_hint", r.path_hint)
        .text("thumb", r.thumb)
        .opt_text("note", r.note)
        .text("created_at", r.created_at)
        .write(out);
}

template <class Row>
std::string list_text(const std::vector<Row>& rows, KeyOrder o) {
    std::string out = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        write_row(out, rows[i], o);
    }
    out += ']';
    return out;
}

}  // namespace

std::string serialize_change_set(const ChangeSet& cs, KeyOrder o) {
    std::string out;
    out.reserve(256 + 400 * cs.sessions.size() + 200 * cs.counters.size());
    ObjectWriter(o)
        .text("device_id", cs.device_id)
        .text("feed_id", cs.feed_id)
        .i64("seq_to", cs.seq_to)
        .boolean("more", cs.more)
        .raw("counters", list_text(cs.counters, o))
        .raw("ratings", list_text(cs.ratings, o))
        .raw("tags", list_text(cs.tags, o))
        .raw("sessions", list_text(cs.sessions, o))
        .raw("feedback", list_text(cs.feedback, o))
        .raw("playlists", list_text(cs.playlists, o))
        .write(out);
    return out;
}

std::string serialize_apply_report(const ApplyReport& r) {
    std::string out;
    ObjectWriter(KeyOrder::Sorted)
        .u64("playlists", r.playlists)
        .u64("counters", r.counters)
        .u64("ratings", r.ratings)
        .u64("tags", r.tags)
        .u64("sessions", r.sessions)
        .u64("feedback", r.feedback)
        .u64("tracks_updated", r.tracks_updated)
        .write(out);
    return out;
}

std::string serialize_session_row(const SessionRow& r) {
    std::string out;
    write_row(out, r, KeyOrder::Declaration);
    return out;
}

std::string serialize_feedback_row(const FeedbackRow& r) {
    std::string out;
    write_row(out, r, KeyOrder::Declaration);
    return out;
}

// ---------------------------------------------------------------- reading

namespace {

constexpr int kMaxDepth = 127;

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    [[noreturn]] void fail(std::string_view msg) const {
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i)
            if (s_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        throw ReadError(fmt::format("{} at line {} column {}", msg, line, pos_ - line_start));
    }

    void ws() noexcept {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
            ++pos_;
    }
    // The next byte after white space, or -1 at the end.
    int peek() noexcept {
        ws();
        return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1;
    }
    bool at_end() noexcept { return peek() == -1; }
    void bump() noexcept { ++pos_; }

    void enter() {
        if (++depth_ > kMaxDepth) fail("recursion limit exceeded");
    }
    void leave() noexcept { --depth_; }

    std::string string_token() {
        // At the opening quote.
        ++pos_;
        std::string out;
        while (true) {
            if (pos_ >= s_.size()) fail("EOF while parsing a string");
            const unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                break;
            }
            if (c < 0x20) {
                ++pos_;
                fail("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                // Copy a run of plain bytes at once.
                std::size_t end = pos_;
                while (end < s_.size() && s_[end] != '"' && s_[end] != '\\' &&
                       static_cast<unsigned char>(s_[end]) >= 0x20)
                    ++end;
                const auto run = s_.substr(pos_, end - pos_);
                if (!is_valid_utf8(run)) fail("invalid unicode code point");
                out += run;
                pos_ = end;
                continue;
            }
            ++pos_;
            if (pos_ >= s_.size()) fail("EOF while parsing a string");
            const char e = s_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp = hex4();
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                            fail("lone leading surrogate in hex escape");
                        pos_ += 2;
                        const std::uint32_t lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        fail("lone leading surrogate in hex escape");
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: fail("invalid escape");
            }
        }
        return out;
    }

    struct Number {
        enum Kind { Unsigned, Signed, Float } kind;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };

    Number number_token() {
        const std::size_t start = pos_;
        bool integral = true;
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        if (pos_ >= s_.size()) fail("EOF while parsing a value");
        if (s_[pos_] == '0') {
            ++pos_;
        } else if (is_digit(s_[pos_])) {
            while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
        } else {
            fail("invalid number");
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            integral = false;
            ++pos_;
            if (pos_ >= s_.size() || !is_digit(s_[pos_])) fail("invalid number");
            while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (pos_ >= s_.size() || !is_digit(s_[pos_])) fail("invalid number");
            while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
        }
        const auto lex = s_.substr(start, pos_ - start);
        Number n{Number::Float};
        if (integral) {
            if (lex.front() == '-') {
                auto [p, ec] = std::from_chars(lex.data(), lex.data() + lex.size(), n.i);
                if (ec == std::errc() && p == lex.data() + lex.size()) {
                    n.kind = Number::Signed;
                    return n;
                }
            } else {
                auto [p, ec] = std::from_chars(lex.data(), lex.data() + lex.size(), n.u);
                if (ec == std::errc() && p == lex.data() + lex.size()) {
                    n.kind = Number::Unsigned;
                    return n;
                }
            }
        }
        const std::string copy(lex);
        n.f = std::strtod(copy.c_str(), nullptr);
        if (!std::isfinite(n.f)) fail("number out of range");
        return n;
    }

    // Consumes a literal word (true, false, null).
    void word(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) {
            // Advance over the matching prefix for the position, as a reader would.
            std::size_t i = 0;
            while (i < w.size() && pos_ < s_.size() && s_[pos_] == w[i]) {
                ++pos_;
                ++i;
            }
            if (pos_ >= s_.size()) fail("EOF while parsing a value");
            ++pos_;
            fail("expected ident");
        }
        pos_ += w.size();
    }

    // Reads the value at the cursor only to describe it in an "invalid type" message.
    [[noreturn]] void invalid_type(std::string_view expected) {
        const int c = peek();
        std::string found;
        switch (c) {
            case -1: fail("EOF while parsing a value");
            case '"': {
                const auto s = string_token();
                std::string q;
                put_string(q, s);
                found = "string " + q;
                break;
            }
            case 't': word("true"); found = "boolean `true`"; break;
            case 'f': word("false"); found = "boolean `false`"; break;
            case 'n': word("null"); found = "null"; break;
            case '[': bump(); found = "sequence"; break;
            case '{': bump(); found = "map"; break;
            default: {
                if (c != '-' && !is_digit(static_cast<char>(c))) {
                    bump();
                    fail("expected value");
                }
                const auto n = number_token();
                if (n.kind == Number::Unsigned)
                    found = fmt::format("integer `{}`", n.u);
                else if (n.kind == Number::Signed)
                    found = fmt::format("integer `{}`", n.i);
                else
                    found = fmt::format("floating point `{}`", json_float_text(n.f));
            }
        }
        fail(fmt::format("invalid type: {}, expected {}", found, expected));
    }

    void skip_value() {
        const int c = peek();
        switch (c) {
            case -1: fail("EOF while parsing a value");
            case '"': string_token(); return;
            case 't': word("true"); return;
            case 'f': word("false"); return;
            case 'n': word("null"); return;
            case '[': {
                bump();
                enter();
                if (peek() == ']') {
                    bump();
                    leave();
                    return;
                }
                while (true) {
                    skip_value();
                    const int d = peek();
                    if (d == ',') {
                        bump();
                        continue;
                    }
                    if (d == ']') {
                        bump();
                        break;
                    }
                    if (d == -1) fail("EOF while parsing a list");
                    bump();
                    fail("expected `,` or `]`");
                }
                leave();
                return;
            }
            case '{': {
                bump();
                enter();
                if (peek() == '}') {
                    bump();
                    leave();
                    return;
                }
                while (true) {
                    key();
                    skip_value();
                    const int d = peek();
                    if (d == ',') {
                        bump();
                        continue;
                    }
                    if (d == '}') {
                        bump();
                        break;
                    }
                    if (d == -1) fail("EOF while parsing an object");
                    bump();
                    fail("expected `,` or `}`");
                }
                leave();
                return;
            }
            default:
                if (c == '-' || is_digit(static_cast<char>(c))) {
                    number_token();
                    return;
                }
                bump();
                fail("expected value");
        }
    }

    // An object key and its colon.
    std::string key() {
        const int c = peek();
        if (c == -1) fail("EOF while parsing an object");
        if (c != '"') {
            bump();
            fail("key must be a string");
        }
        auto k = string_token();
        const int d = peek();
        if (d == -1) fail("EOF while parsing an object");
        if (d != ':') {
            bump();
            fail("expected `:`");
        }
        bump();
        return k;
    }

private:
    static bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
    std::uint32_t hex4() {
        if (pos_ + 4 > s_.size()) {
            pos_ = s_.size();
            fail("EOF while parsing a string");
        }
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
            else fail("invalid escape");
        }
        return v;
    }
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// ---- typed values

void read(Reader& r, std::string& out) {
    if (r.peek() != '"') r.invalid_type("a string");
    out = r.string_token();
}

void read(Reader& r, bool& out) {
    const int c = r.peek();
    if (c == 't') {
        r.word("true");
        out = true;
    } else if (c == 'f') {
        r.word("false");
        out = false;
    } else {
        r.invalid_type("a boolean");
    }
}

void read(Reader& r, double& out) {
    const int c = r.peek();
    if (c != '-' && (c < '0' || c > '9')) r.invalid_type("f64");
    const auto n = r.number_token();
    out = n.kind == Reader::Number::Unsigned ? static_cast<double>(n.u)
          : n.kind == Reader::Number::Signed ? static_cast<double>(n.i)
                                             : n.f;
}

void read(Reader& r, std::int64_t& out) {
    const int c = r.peek();
    if (c != '-' && (c < '0' || c > '9')) r.invalid_type("i64");
    const auto n = r.number_token();
    if (n.kind == Reader::Number::Signed) {
        out = n.i;
    } else if (n.kind == Reader::Number::Unsigned) {
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            r.fail(fmt::format("invalid value: integer `{}`, expected i64", n.u));
        out = static_cast<std::int64_t>(n.u);
    } else {
        r.fail(fmt::format("invalid type: floating point `{}`, expected i64", json_float_text(n.f)));
    }
}

void read(Reader& r, std::uint64_t& out) {
    const int c = r.peek();
    if (c != '-' && (c < '0' || c > '9')) r.invalid_type("u64");
    const auto n = r.number_token();
    if (n.kind == Reader::Number::Unsigned)
        out = n.u;
    else if (n.kind == Reader::Number::Signed)
        r.fail(fmt::format("invalid value: integer `{}`, expected u64", n.i));
    else
        r.fail(fmt::format("invalid type: floating point `{}`, expected u64", json_float_text(n.f)));
}

template <class T>
void read(Reader& r, std::optional<T>& out) {
    if (r.peek() == 'n') {
        r.word("null");
        out.reset();
        return;
    }
    T v{};
    read(r, v);
    out = std::move(v);
}

void read(Reader& r, CounterRow& out);
void read(Reader& r, RatingRow& out);
void read(Reader& r, TagRow& out);
void read(Reader& r, PlaylistRow& out);
void read(Reader& r, SessionRow& out);
void read(Reader& r, FeedbackRow& out);

template <class T>
void read(Reader& r, std::vector<T>& out) {
    if (r.peek() != '[') r.invalid_type("a sequence");
    r.bump();
    r.enter();
    out.clear();
    if (r.peek() == ']') {
        r.bump();
        r.leave();
        return;
    }
    while (true) {
        T v{};
        read(r, v);
        out.push_back(std::move(v));
        const int d = r.peek();
        if (d == ',') {
            r.bump();
            continue;
        }
        if (d == ']') {
            r.bump();
            break;
        }
        if (d == -1) r.fail("EOF while parsing a list");
        r.bump();
        r.fail("expected `,` or `]`");
    }
    r.leave();
}

// ---- records

enum class Absent { Error, Null, Fallback };  // Null: absent only in the object form

struct Field {
    std::string_view name;
    Absent absent;
    std::function<void(Reader&)> read;
};

template <class T>
Field field(std::string_view name, T& target, Absent absent = Absent::Error) {
    return Field{name, absent, [&target](Reader& r) { read(r, target); }};
}

void read_struct(Reader& r, std::string_view name, std::initializer_list<Field> fields_list) {
    const std::vector<Field>& fields = fields_list;
    const int c = r.peek();
    if (c == '{') {
        r.bump();
        r.enter();
        std::uint32_t seen = 0;
        if (r.peek() == '}') {
            r.bump();
        } else {
            while (true) {
                const auto k = r.key();
                auto it = std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == k; });
                if (it == fields.end()) {
                    r.skip_value();
                } else {
                    const auto bit = 1u << (it - fields.begin());
                    if (seen & bit) r.fail(fmt::format("duplicate field `{}`", it->name));
                    seen |= bit;
                    it->read(r);
                }
                const int d = r.peek();
                if (d == ',') {
                    r.bump();
                    continue;
                }
                if (d == '}') {
                    r.bump();
                    break;
                }
                if (d == -1) r.fail("EOF while parsing an object");
                r.bump();
                r.fail("expected `,` or `}`");
            }
        }
        r.leave();
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!(seen & (1u << i)) && fields[i].absent == Absent::Error)
                r.fail(fmt::format("missing field `{}`", fields[i].name));
        return;
    }
    if (c == '[') {
        r.bump();
        r.enter();
        std::size_t i = 0;
        bool closed = r.peek() == ']';
        for (; i < fields.size() && !closed; ++i) {
            fields[i].read(r);
            const int d = r.peek();
            if (d == ',') {
                r.bump();
                if (i + 1 == fields.size()) r.fail("trailing characters");
            } else if (d == ']') {
                closed = true;
            } else if (d == -1) {
                r.fail("EOF while parsing a list");
            } else {
                r.bump();
                r.fail("expected `,` or `]`");
            }
        }
        if (!closed && r.peek() != ']') r.fail("trailing characters");
        for (std::size_t j = i; j < fields.size(); ++j)
            if (fields[j].absent != Absent::Fallback)
                r.fail(fmt::format("invalid length {}, expected struct {} with {} elements", j, name, fields.size()));
        r.bump();
        r.leave();
        return;
    }
    r.invalid_type(fmt::format("struct {}", name));
}

void read(Reader& r, CounterRow& v) {
    read_struct(r, "CounterRow",
                {field("key", v.key), field("device", v.device), field("plays", v.plays), field("skips", v.skips),
                 field("completes", v.completes), field("play_time", v.play_time),
                 field("first_played", v.first_played, Absent::Null),
                 field("last_played", v.last_played, Absent::Null)});
}
void read(Reader& r, RatingRow& v) {
    read_struct(r, "RatingRow", {field("key", v.key), field("rating", v.rating), field("hlc", v.hlc)});
}
void read(Reader& r, TagRow& v) {
    read_struct(r, "TagRow",
                {field("key", v.key), field("tag", v.tag), field("deleted", v.deleted), field("hlc", v.hlc)});
}
void read(Reader& r, PlaylistRow& v) {
    read_struct(r, "PlaylistRow",
                {field("name", v.name), field("rules_json", v.rules_json), field("limit_n", v.limit_n, Absent::Null),
                 field("order_by", v.order_by), field("deleted", v.deleted), field("hlc", v.hlc)});
}
void read(Reader& r, SessionRow& v) {
    read_struct(r, "SessionRow",
                {field("uuid", v.uuid), field("key", v.key), field("origin_device", v.origin_device),
                 field("path_hint", v.path_hint), field("started_at", v.started_at),
                 field("ended_at", v.ended_at, Absent::Null), field("played_duration", v.played_duration),
                 field("was_skipped", v.was_skipped), field("was_completed", v.was_completed),
                 field("naturally_ended", v.naturally_ended), field("play_hour", v.play_hour, Absent::Null),
                 field("play_weekday", v.play_weekday, Absent::Null), field("source", v.source, Absent::Null),
                 field("listening_session_id", v.listening_session_id, Absent::Null),
                 field("data_quality_flag", v.data_quality_flag, Absent::Null)});
}
void read(Reader& r, FeedbackRow& v) {
    read_struct(r, "FeedbackRow",
                {field("uuid", v.uuid), field("key", v.key), field("origin_device", v.origin_device),
                 field("path_hint", v.path_hint), field("thumb", v.thumb), field("note", v.note, Absent::Null),
                 field("created_at", v.created_at)});
}
void read(Reader& r, ChangeSet& v) {
    read_struct(r, "ChangeSet",
                {field("device_id", v.device_id), field("feed_id", v.feed_id, Absent::Fallback),
                 field("seq_to", v.seq_to), field("more", v.more), field("counters", v.counters),
                 field("ratings", v.ratings), field("tags", v.tags), field("sessions", v.sessions),
                 field("feedback", v.feedback), field("playlists", v.playlists, Absent::Fallback)});
}
void read(Reader& r, ApplyReport& v) {
    read_struct(r, "ApplyReport",
                {field("playlists", v.playlists, Absent::Fallback), field("counters", v.counters),
                 field("ratings", v.ratings), field("tags", v.tags), field("sessions", v.sessions),
                 field("feedback", v.feedback), field("tracks_updated", v.tracks_updated)});
}

template <class T>
T read_whole(std::string_view text) {
    Reader r(text);
    T v{};
    read(r, v);
    if (!r.at_end()) {
        r.bump();
        r.fail("trailing characters");
    }
    return v;
}

}  // namespace

ChangeSet deserialize_change_set(std::string_view t) { return read_whole<ChangeSet>(t); }
ApplyReport deserialize_apply_report(std::string_view t) { return read_whole<ApplyReport>(t); }
CounterRow deserialize_counter_row(std::string_view t) { return read_whole<CounterRow>(t); }
RatingRow deserialize_rating_row(std::string_view t) { return read_whole<RatingRow>(t); }
TagRow deserialize_tag_row(std::string_view t) { return read_whole<TagRow>(t); }
PlaylistRow deserialize_playlist_row(std::string_view t) { return read_whole<PlaylistRow>(t); }
SessionRow deserialize_session_row(std::string_view t) { return read_whole<SessionRow>(t); }
FeedbackRow deserialize_feedback_row(std::string_view t) { return read_whole<FeedbackRow>(t); }

}  // namespace mavelin::sync
