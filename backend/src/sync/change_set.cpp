/*
 * Turns change sets, their rows and apply reports into JSON text and reads them back. On the way
 * out, a write_row per row type lists its members to an ObjectWriter, and list_text joins the rows
 * into the arrays that serialize_change_set puts together. On the way in, read_whole hands an
 * empty record to a Reader, and nlohmann's parser drives it event by event. The Reader keeps a
 * stack of open brackets, and the field tables near the end tell it which member takes the next
 * value. Both sides share nothing but the member names, so a name changed in a write_row has to
 * change in the table too.
 */
#include "sync/change_set.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/utf8.hpp"

namespace mavelin::sync {

// ---------------------------------------------------------------- writing

std::string json_float_text(double v) {
    // Finite values get the shortest digits that read back to the same double, with a point or an
    // exponent in them, so that a parser takes them for a float and not for an integer. JSON has
    // no number for NaN or the infinities.
    if (!std::isfinite(v)) return "null";
    // Zero needs its own line: its magnitude lies below the 1e-5 where plain notation starts, so
    // the code further down would write it as "0e0". Comparing with 0 is true for negative zero as
    // well, hence the look at the sign bit.
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars gives the shortest text that round-trips, at most 24
    // characters for a double, so the buffer cannot run out.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // "-d.ddde+XX"
    const bool neg = sci.front() == '-';
    if (neg) sci.remove_prefix(1);
    const auto e_pos = sci.find('e');
    // The digits without their point, and the exponent apart from them, are all that the layouts
    // below need: 1234.5 comes as "1.2345e+03" and becomes digits "12345" with exp 3.
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exp = 0;
    // from_chars takes a minus sign but stops at a plus, so a plus is stepped over first;
    // otherwise exp would stay 0 for every value of 10 or more.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = neg ? "-" : "";
    const double mag = std::fabs(v);
    // Plain notation from 1e-5 up to but not including 1e16, exponent form outside it: 0.00001 is
    // written out, 1e16 stays "1e16".
    if (mag >= 1e-5 && mag < 1e16) {
        const int n = static_cast<int>(digits.size());
        if (exp >= 0) {
            // No digit is left for the part after the point, so zeros fill up to it: 1500 has
            // digits "15" and exp 3, gets 3 + 1 - 2 = 2 zeros and becomes "1500.0".
            if (exp + 1 >= n) {
                out += digits + std::string(static_cast<std::size_t>(exp + 1 - n), '0') + ".0";
            } else {
                // The point falls inside the digits, after the first exp + 1 of them: "12345" with
                // exp 3 splits into "1234" and "5".
                out += digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." +
                       digits.substr(static_cast<std::size_t>(exp + 1));
            }
        } else {
            // One zero fewer than the exponent stands between the point and the digits: 0.00123
            // has digits "123" and exp -3, so two zeros go in.
            out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
        }
    } else {
        // The point is left out when there is a single digit, and the exponent has neither a plus
        // nor leading zeros: 2.5e-7 gives "2.5e-7", 1e20 gives "1e20".
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += "e" + std::to_string(exp);
    }
    return out;
}

namespace {

// A reader refuses the whole change set over one string that is not UTF-8 (a path or
// name from a store another program or an older build wrote), and every later change
// would wait behind it: such bytes go out as U+FFFD.
void put_string(std::string& out, std::string_view raw) {
    // Holds the repaired copy for as long as `s` may point into it. It stays empty for valid
    // input, which is then written from `raw` without a copy.
    std::string mended;
    if (!is_valid_utf8(raw)) mended = utf8_lossy(raw);
    const std::string_view s = mended.empty() ? raw : std::string_view(mended);
    out += '"';
    // Unsigned, so that the bytes of multi-byte UTF-8 characters count as 0x80 and up. As signed
    // chars they would be negative, fall under the 0x20 test below and be torn apart into escapes.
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
    // Meant for one object: chain the members, then call write() once. Member names are kept as
    // views, so they must outlive the writer, as the literals used here do.
    explicit ObjectWriter(KeyOrder order) : order_(order) {}
    ObjectWriter& text(std::string_view k, std::string_view v) {
        std::string s;
        put_string(s, v);
        return raw(k, std::move(s));
    }
    // An empty optional is written as null under its name instead of being left out, so the set of
    // members does not depend on the row.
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
    // Takes a value that is already JSON text and neither checks nor escapes it. The typed methods
    // above end here, and serialize_change_set passes whole arrays through it.
    ObjectWriter& raw(std::string_view k, std::string v) {
        members_.emplace_back(k, std::move(v));
        return *this;
    }
    void write(std::string& out) {
        // Sorted order compares the names byte by byte. Otherwise the members keep the order in
        // which they were added.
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

// Member names and order follow the CounterRow table further down. The reader finds members by
// name, so a misspelt one would be skipped as unknown and its field reported missing.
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
// The optional members here are the ones the reader's table lets an object leave out; the others
// must be there, or the row and the text around it are refused.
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
    // The overload of write_row for the row type does the work, with the same key order as the
    // object around the list. No rows give "[]".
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
    // A guess at the size that spares most regrowth while the lists are appended: 500 sessions and
    // 100 counters reserve 256 + 200000 + 20000 bytes. Rows of the other kinds are not counted,
    // and a guess too low costs a reallocation, nothing else.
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
    // Counts alone go out, in sorted order whatever order change sets use. The texts in
    // `held_back` are not part of this form, so a report read back does not have them.
    ObjectWriter(KeyOrder::Sorted)
        .u64("playlists", r.playlists)
        .u64("counters", r.counters)
        .u64("ratings", r.ratings)
        .u64("tags", r.tags)
        .u64("sessions", r.sessions)
        .u64("feedback", r.feedback)
        .u64("tracks_updated", r.tracks_updated)
        .u64("ahead", r.ahead)
        .write(out);
    return out;
}

std::string serialize_session_row(const SessionRow& r) {
    std::string out;
    // The form in which a single session stands outside a change set. deserialize_session_row
    // takes it back, which is how the feed reads the payload of a waiting session.
    write_row(out, r, KeyOrder::Declaration);
    return out;
}

std::string serialize_feedback_row(const FeedbackRow& r) {
    std::string out;
    write_row(out, r, KeyOrder::Declaration);
    return out;
}

// ---------------------------------------------------------------- reading
//
// nlohmann's SAX parser does the lexing and the grammar; the handler below maps its events
// onto the records and words every failure as peers have always read it, each with the
// position where it was found. The parser reports no positions to its handler, so the
// input iterator counts the bytes it hands out, and separators the parser consumed
// silently are looked at in the text itself.

namespace {

// The deepest nesting taken: push() lets the 127th open bracket through and refuses the 128th.
// Brackets inside skipped values count as well.
constexpr int kMaxDepth = 127;

// A byte iterator that tells how far the parser has read and whether it asked past the end.
class CountingIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // Lives outside the iterators because the parser copies them: the copies point to one
    // Progress, which belongs to the Reader and must outlive the parse.
    struct Progress {
        const char* base = nullptr;
        std::size_t consumed = 0;
        bool hit_end = false;
    };

    CountingIterator(const char* p, Progress* progress) noexcept : p_(p), progress_(progress) {}
    reference operator*() const noexcept { return *p_; }
    CountingIterator& operator++() noexcept {
        ++p_;
        // Computed from the pointers instead of counted up, so the figure is right whichever copy
        // of the iterator moved.
        progress_->consumed = static_cast<std::size_t>(p_ - progress_->base);
        return *this;
    }
    CountingIterator operator++(int) noexcept {
        auto old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) noexcept {
        // The parser compares with the end before it fetches a byte, so equality here means it
        // wanted one more and there was none. Reader::number() needs this to tell whether a number
        // was ended by another byte or by the end of the text.
        if (a.p_ == b.p_) a.progress_->hit_end = true;
        return a.p_ == b.p_;
    }

private:
    const char* p_;
    Progress* progress_;
};

// One parsed value on its way to a field; `kind` tells which member counts. `s` points to the
// parser's own string, which is valid during the event alone and may be moved from.
struct Scalar {
    enum Kind { Null, Bool, Signed, Unsigned, Float, String } kind = Null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double f = 0;
    std::string* s = nullptr;
};

class Reader;

// Where one value goes: what to do with a scalar, and with an opening bracket.
struct Slot {
    // Both functions either accept or throw, and an `open` that accepts pushes exactly one Frame,
    // which the matching closing bracket pops. `target` is a bare pointer whose type the two
    // functions know.
    void (*scalar)(Reader&, void* target, Scalar& v) = nullptr;
    void (*open)(Reader&, void* target, bool object) = nullptr;
    void* target = nullptr;
};

// Error must be present in both forms, and Fallback may be missing in both. A field left out keeps
// what its freshly made record holds. In an array a Fallback field can be missing only at the end,
// since the elements are told apart by position.
enum class Absent { Error, Null, Fallback };  // Null: absent only in the object form

struct Field {
    // `slot` turns the untyped record pointer into the slot of one member, so that records of
    // different types can share one table format and one Reader.
    std::string_view name;
    Absent absent;
    Slot (*slot)(void* record);
};

struct Shape {
    std::string_view name;
    std::span<const Field> fields;
};

// One open object or array. A null shape and append mean its content is skipped.
struct Frame {
    enum class State { Open, AfterKey, AfterValue };
    bool object = false;
    State state = State::Open;
    const Shape* shape = nullptr;          // a record, in object or positional form
    void* target = nullptr;                // the record or the vector
    Slot (*append)(void* vec) = nullptr;   // a list: a new element's slot
    int field = -1;                        // object form: the field whose value comes next, -1 none
    // One bit per field of the shape, set when its key is met, so a record can have at most 32
    // fields; SessionRow, the longest, has 15.
    std::uint32_t seen = 0;
    std::size_t index = 0;                 // positional form: elements read
};

// Names the value found in an "invalid type" message. Strings are quoted and escaped like written
// ones, so odd bytes in the input do not end up raw in the message.
std::string describe(const Scalar& v) {
    switch (v.kind) {
        case Scalar::Null: return "null";
        case Scalar::Bool: return v.b ? "boolean `true`" : "boolean `false`";
        case Scalar::Signed: return fmt::format("integer `{}`", v.i);
        case Scalar::Unsigned: return fmt::format("integer `{}`", v.u);
        case Scalar::Float: return fmt::format("floating point `{}`", json_float_text(v.f));
        case Scalar::String: {
            std::string q;
            put_string(q, *v.s);
            return "string " + q;
        }
    }
    return {};
}

// The parser's own word for a lexical fault, as the reader words it; empty when the fault
// is an unexpected token, which the context words instead.
std::string lexical_message(std::string_view what, int first_byte) {
    // Relies on the library's wording: a lexical fault reads "... - invalid literal; last read:
    // 'x'", while an unexpected token has no "last read". If the library worded it differently,
    // the result would be empty and the fault reported by its context.
    const auto dash = what.find(" - ");
    if (dash == std::string_view::npos || what.find("; last read: '") == std::string_view::npos) return {};
    const auto m = what.substr(dash + 3);
    auto starts = [&](std::string_view p) { return m.substr(0, p.size()) == p; };
    if (starts("invalid string: forbidden character after backslash") || starts("invalid string: '\\u' must be"))
        return "invalid escape";
    if (starts("invalid string: surrogate")) return "lone leading surrogate in hex escape";
    if (starts("invalid string: control character"))
        return "control character (\\u0000-\\u001F) found while parsing a string";
    if (starts("invalid string: missing closing quote")) return "EOF while parsing a string";
    if (starts("invalid string: ill-formed UTF-8 byte")) return "invalid unicode code point";
    if (starts("invalid number")) return "invalid number";
    // The parser calls any unknown byte an invalid literal. Only a start of t, f or n can be a
    // misspelt true, false or null; for the rest the empty result leads to "expected value".
    if (starts("invalid literal"))
        return first_byte == 't' || first_byte == 'f' || first_byte == 'n' ? "expected ident" : std::string();
    return {};
}

class Reader {
public:
    Reader(std::string_view text, Slot root) : s_(text), root_(root) { progress_.base = text.data(); }

    void run() {
        // The parser would pass over a byte order mark.
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") fail_at("expected value", 1);
        // Strict mode, so the parser itself looks for content after the value. Its result can be
        // dropped: the handlers return true or throw, and a fault goes through parse_error, which
        // throws.
        const char* b = s_.data();
        nlohmann::json::sax_parse(CountingIterator(b, &progress_), CountingIterator(b + s_.size(), &progress_), this,
                                  nlohmann::json::input_format_t::json, true);
        // The parser takes a NUL byte for the end of its input.
        const auto p = skip_ws(end_);
        if (p < s_.size()) fail_at("trailing characters", p + 1);
    }

    [[noreturn]] void fail_at(std::string_view msg, std::size_t pos) const {
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < pos && i < s_.size(); ++i)
            if (s_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        throw ReadError(fmt::format("{} at line {} column {}", msg, line, pos - line_start));
    }
    // Points at the last byte of the token just read, because the handlers move end_ forward
    // before they hand a value to its slot.
    [[noreturn]] void fail(std::string_view msg) const { fail_at(msg, end_); }

    [[noreturn]] void invalid_type(const std::string& found, std::string_view expected) const {
        fail(fmt::format("invalid type: {}, expected {}", found, expected));
    }

    void push(Frame f) {
        // depth_ goes up here and down in close(), in step with the stack. Since refs into the
        // stack may dangle after push_back, no caller holds a Frame reference across this call.
        if (++depth_ > kMaxDepth) fail("recursion limit exceeded");
        stack_.push_back(f);
    }

    // ---- the parser's events

    bool null() { return scalar(Scalar{Scalar::Null}); }
    bool boolean(bool v) {
        Scalar s{Scalar::Bool};
        s.b = v;
        return scalar(s);
    }
    // The parser sends negative integers here and the others to number_unsigned. An integer that
    // fits neither 64-bit type arrives as a float, which the integer fields refuse.
    bool number_integer(std::int64_t v) {
        Scalar s{Scalar::Signed};
        s.i = v;
        return number(s);
    }
    bool number_unsigned(std::uint64_t v) {
        Scalar s{Scalar::Unsigned};
        s.u = v;
        return number(s);
    }
    bool number_float(double v, const std::string&) {
        Scalar s{Scalar::Float};
        s.f = v;
        return number(s);
    }
    bool string(std::string& v) {
        Scalar s{Scalar::String};
        s.s = &v;
        return scalar(s);
    }
    bool binary(nlohmann::json::binary_t&) { return true; }  // never produced by the text reader

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        end_ = progress_.consumed;
        Frame& f = stack_.back();
        f.state = Frame::State::AfterKey;
        // Stays -1 for a name the table does not have, and next_slot() then skips the value, so
        // members unknown to this reader do no harm.
        f.field = -1;
        if (!f.shape) return true;
        const auto colon = skip_ws(end_);
        // Without its colon the parser fails next, and that is the fault to report.
        if (colon >= s_.size() || s_[colon] != ':') return true;
        const auto fields = f.shape->fields;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].name != k) continue;
            const auto bit = 1u << i;
            // Reported at the colon, before the value is read. Unknown names are not tracked, so
            // they may repeat.
            if (f.seen & bit) fail_at(fmt::format("duplicate field `{}`", fields[i].name), colon + 1);
            f.seen |= bit;
            f.field = static_cast<int>(i);
            break;
        }
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
        // The parser fails on a token the handlers were not told about, so the place is worked out
        // anew: from the end of the last token, past white space and the separator that the state
        // calls for. In `["a" "b"]` "a" ends at offset 4, the next byte at 5 is no comma, and the
        // message is "expected `,` or `]`" at column 6.
        std::size_t p = skip_ws(end_);
        auto at_end = [&] { return p >= s_.size(); };
        auto past_separator = [&](char sep) {
            if (at_end() || s_[p] != sep) return false;
            p = skip_ws(p + 1);
            return true;
        };
        enum class Want { Value, Key } want = Want::Value;
        if (stack_.empty()) {
            // The whole value has been read and closed, so whatever comes after it is surplus,
            // however malformed it is.
            if (done_) fail_at("trailing characters", p + 1);
        } else {
            const Frame& f = stack_.back();
            if (f.object) {
                if (f.state == Frame::State::AfterKey) {
                    if (at_end()) fail_at("EOF while parsing an object", s_.size());
                    if (!past_separator(':')) fail_at("expected `:`", p + 1);
                } else {
                    // Right after the opening brace no comma is due, so the Open state goes
                    // straight to looking for a key.
                    if (f.state == Frame::State::AfterValue) {
                        if (at_end()) fail_at("EOF while parsing an object", s_.size());
                        if (!past_separator(',')) fail_at("expected `,` or `}`", p + 1);
                    }
                    want = Want::Key;
                    if (at_end()) fail_at("EOF while parsing an object", s_.size());
                    if (s_[p] != '"') fail_at("key must be a string", p + 1);
                }
            } else if (f.state == Frame::State::AfterValue) {
                if (at_end()) fail_at("EOF while parsing a list", s_.size());
                const auto comma = p;
                if (!past_separator(',')) fail_at("expected `,` or `]`", p + 1);
                // A record in positional form already has all its elements, so the comma itself is
                // the fault, ahead of anything wrong with the element behind it.
                if (f.shape && f.index == f.shape->fields.size()) fail_at("trailing characters", comma + 1);
            }
        }
        // Error 406 is the library's number overflow, such as 1e999. The number is well formed, so
        // lexical_message would have no wording for it.
        if (ex.id == 406) fail_at("number out of range", std::min(position, s_.size()));
        const int first = at_end() ? -1 : static_cast<unsigned char>(s_[p]);
        auto lexical = lexical_message(ex.what(), first);
        if (!lexical.empty()) {
            // The parser counts a read at the end as a byte, and fails a number only after
            // the byte that does not fit, where the reader stops before it.
            const bool past_end = position > s_.size();
            // Input that merely stops early is told apart from wrong input: `tru` is 3 bytes long
            // but fails at position 4, so it is an unfinished value, while `trx` stays "expected
            // ident".
            if (past_end && (lexical == "expected ident" || s_.substr(p) == "-")) lexical = "EOF while parsing a value";
            if (past_end && lexical == "invalid escape") lexical = "EOF while parsing a string";
            if (!past_end && lexical == "invalid number") --position;
            fail_at(lexical, std::min(position, s_.size()));
        }
        if (want == Want::Key) fail_at("key must be a string", p + 1);
        if (at_end()) fail_at("EOF while parsing a value", s_.size());
        fail_at("expected value", p + 1);
    }

private:
    std::size_t skip_ws(std::size_t p) const noexcept {
        while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\n' || s_[p] == '\r' || s_[p] == '\t')) ++p;
        // May return the size of the text, so callers compare with it before they look at the
        // byte.
        return p;
    }

    // The slot of the value that starts now, or nullopt when it is skipped.
    std::optional<Slot> next_slot() {
        // An empty stack means this is the outermost value. done_ is set as it starts, and matters
        // once its brackets are closed and the stack is empty again.
        if (stack_.empty()) {
            done_ = true;
            return root_;
        }
        Frame& f = stack_.back();
        // Set before the value is delivered: if the value opens a bracket, the parent is covered
        // by a new Frame and is not touched again until that one closes.
        f.state = Frame::State::AfterValue;
        if (f.object) {
            if (!f.shape || f.field < 0) return std::nullopt;
            return f.shape->fields[static_cast<std::size_t>(f.field)].slot(f.target);
        }
        if (f.append) return f.append(f.target);
        if (!f.shape) return std::nullopt;
        // end_ already lies behind the surplus element, so the comma is found from the token
        // before it. `["k",5,"h",1]` read as a RatingRow has "h" ending at offset 10, where the
        // comma stands, and fails at column 11.
        if (f.index == f.shape->fields.size()) {
            // The comma before this element was already one too many.
            fail_at("trailing characters", skip_ws(end_before_) + 1);
        }
        return f.shape->fields[f.index++].slot(f.target);
    }

    bool number(Scalar& v) {
        // A number ends on a digit; the parser has looked one byte past it unless at the end.
        const auto prev = end_;
        end_ = progress_.hit_end ? progress_.consumed : progress_.consumed - 1;
        return deliver(v, prev);
    }
    bool scalar(Scalar v) {
        const auto prev = end_;
        end_ = progress_.consumed;
        return deliver(v, prev);
    }
    bool deliver(Scalar& v, std::size_t prev) {
        // Must come before next_slot(), which uses it to place the surplus comma.
        end_before_ = prev;
        if (auto slot = next_slot()) slot->scalar(*this, slot->target, v);
        return true;
    }
    bool open(bool object) {
        end_before_ = end_;
        end_ = progress_.consumed;
        // A bracket with no slot gets a Frame without shape or append, so all that is inside it is
        // skipped too, though its grammar and depth are still checked.
        if (auto slot = next_slot())
            slot->open(*this, slot->target, object);
        else
            push(Frame{object});
        return true;
    }
    bool close() {
        end_ = progress_.consumed;
        const Frame f = stack_.back();
        if (f.shape && f.object) {
            // The first missing field in table order is named: `{"key":"k"}` as a RatingRow gives
            // "missing field `rating`".
            for (std::size_t i = 0; i < f.shape->fields.size(); ++i)
                if (!(f.seen & (1u << i)) && f.shape->fields[i].absent == Absent::Error)
                    fail(fmt::format("missing field `{}`", f.shape->fields[i].name));
        } else if (f.shape && !f.append) {
            // Positional form: elements not reached must be Fallback ones. `["k",5]` as a
            // RatingRow stops at j = 2 with "invalid length 2, expected struct RatingRow with 3
            // elements".
            for (std::size_t j = f.index; j < f.shape->fields.size(); ++j)
                if (f.shape->fields[j].absent != Absent::Fallback)
                    fail_at(fmt::format("invalid length {}, expected struct {} with {} elements", j, f.shape->name,
                                        f.shape->fields.size()),
                            end_ - 1);
        }
        stack_.pop_back();
        --depth_;
        return true;
    }

    std::string_view s_;
    Slot root_;
    CountingIterator::Progress progress_;
    std::vector<Frame> stack_;
    int depth_ = 0;
    bool done_ = false;
    std::size_t end_ = 0;         // where the last token ended
    std::size_t end_before_ = 0;  // where the one before it ended
};

// ---- typed values

template <class T>
struct Accept;

// `target` must stay where it is until its value is complete. A type without an Accept
// specialisation does not compile, so a new field type needs one first.
template <class T>
Slot slot_for(T& target) {
    return Slot{&Accept<T>::scalar, &Accept<T>::open, &target};
}

// A scalar target refuses any bracket.
template <class T, const char* Expected>
struct ScalarAccept {
    static void open(Reader& r, void*, bool object) { r.invalid_type(object ? "map" : "sequence", Expected); }
};

// Named arrays because a string literal cannot be a template argument. They are the second half of
// the "expected" messages.
inline constexpr char kString[] = "a string";
inline constexpr char kBool[] = "a boolean";
inline constexpr char kF64[] = "f64";
inline constexpr char kI64[] = "i64";
inline constexpr char kU64[] = "u64";

template <>
struct Accept<std::string> : ScalarAccept<std::string, kString> {
    static void scalar(Reader& r, void* t, Scalar& v) {
        if (v.kind != Scalar::String) r.invalid_type(describe(v), kString);
        *static_cast<std::string*>(t) = std::move(*v.s);
    }
};
template <>
struct Accept<bool> : ScalarAccept<bool, kBool> {
    static void scalar(Reader& r, void* t, Scalar& v) {
        if (v.kind != Scalar::Bool) r.invalid_type(describe(v), kBool);
        *static_cast<bool*>(t) = v.b;
    }
};
template <>
struct Accept<double> : ScalarAccept<double, kF64> {
    // Integers are taken as well, since another writer may send 5 for 5.0; those too long for a
    // double's 53 bits are rounded.
    static void scalar(Reader& r, void* t, Scalar& v) {
        auto& out = *static_cast<double*>(t);
        if (v.kind == Scalar::Unsigned) out = static_cast<double>(v.u);
        else if (v.kind == Scalar::Signed) out = static_cast<double>(v.i);
        else if (v.kind == Scalar::Float) out = v.f;
        else r.invalid_type(describe(v), kF64);
    }
};
template <>
struct Accept<std::int64_t> : ScalarAccept<std::int64_t, kI64> {
    // A float is refused even when it is whole: 5.0 is an invalid type here.
    static void scalar(Reader& r, void* t, Scalar& v) {
        auto& out = *static_cast<std::int64_t*>(t);
        if (v.kind == Scalar::Signed) {
            out = v.i;
        } else if (v.kind == Scalar::Unsigned) {
            // Non-negative numbers arrive unsigned, so the upper bound is checked before the cast:
            // 9223372036854775808 is one too many and would turn negative.
            if (v.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                r.fail(fmt::format("invalid value: integer `{}`, expected i64", v.u));
            out = static_cast<std::int64_t>(v.u);
        } else {
            r.invalid_type(describe(v), kI64);
        }
    }
};
template <>
struct Accept<std::uint64_t> : ScalarAccept<std::uint64_t, kU64> {
    static void scalar(Reader& r, void* t, Scalar& v) {
        auto& out = *static_cast<std::uint64_t*>(t);
        if (v.kind == Scalar::Unsigned) out = v.u;
        else if (v.kind == Scalar::Signed) r.fail(fmt::format("invalid value: integer `{}`, expected u64", v.i));
        else r.invalid_type(describe(v), kU64);
    }
};
template <class T>
struct Accept<std::optional<T>> {
    // Null empties the optional; any other scalar has to satisfy the inner type, whose messages
    // then apply.
    static void scalar(Reader& r, void* t, Scalar& v) {
        auto& out = *static_cast<std::optional<T>*>(t);
        if (v.kind == Scalar::Null) {
            out.reset();
            return;
        }
        T inner{};
        Accept<T>::scalar(r, &inner, v);
        out = std::move(inner);
    }
    // `t` points to the optional, not to a T, so this fits inner types whose open refuses brackets
    // without using the target, like the strings and integers in the tables below.
    static void open(Reader& r, void* t, bool object) { Accept<T>::open(r, t, object); }
};
template <class T>
struct Accept<std::vector<T>> {
    static void scalar(Reader& r, void*, Scalar& v) { r.invalid_type(describe(v), "a sequence"); }
    // Emptied first, so the result holds this array's elements alone.
    static void open(Reader& r, void* t, bool object) {
        if (object) r.invalid_type("map", "a sequence");
        static_cast<std::vector<T>*>(t)->clear();
        Frame f;
        f.target = t;
        // emplace_back may move the elements read before, which is harmless because those are
        // finished: the parser asks for a new element after the previous one has closed, so no
        // open Frame points into the vector.
        f.append = [](void* vec) -> Slot { return slot_for(static_cast<std::vector<T>*>(vec)->emplace_back()); };
        r.push(f);
    }
};

// ---- records

template <class R>
struct RecordShape;

template <class R>
struct RecordAccept {
    // Covers null too: a row inside a list cannot be null.
    static void scalar(Reader& r, void*, Scalar& v) {
        r.invalid_type(describe(v), fmt::format("struct {}", RecordShape<R>::shape.name));
    }
    // Both brackets are taken: an object is matched by name, an array by position in the field
    // table. close() checks afterwards that nothing required is missing.
    static void open(Reader& r, void* t, bool object) {
        Frame f;
        f.object = object;
        f.shape = &RecordShape<R>::shape;
        f.target = t;
        r.push(f);
    }
};

// One such function is made per member, so the field table can hold plain function pointers while
// the member's type still picks its Accept.
template <class R, auto Member>
Slot member_slot(void* record) {
    return slot_for(static_cast<R*>(record)->*Member);
}
template <class R, auto Member>
constexpr Field field(std::string_view name, Absent absent = Absent::Error) {
    return Field{name, absent, &member_slot<R, Member>};
}

// Gives a record its field table and its Accept. `S` lets the field lists name the record briefly,
// and #R is the name that error messages show, so renaming a type changes those texts.
#define MAVELIN_SYNC_RECORD(R, ...)                                         \
    template <>                                                             \
    struct RecordShape<R> {                                                 \
        using S = R;                                                        \
        static constexpr Field fields[] = {__VA_ARGS__};                    \
        static constexpr Shape shape{#R, fields};                           \
    };                                                                      \
    template <>                                                             \
    struct Accept<R> : RecordAccept<R> {};

// The order of the fields is the order of elements in the positional form, so a field put in the
// middle would shift those after it. A new field marked Error makes texts written without it
// unreadable; as Fallback at the end it can be absent in both forms. The rows stand before
// ChangeSet because its lists need their Accept specialisations.
MAVELIN_SYNC_RECORD(CounterRow, field<S, &S::key>("key"), field<S, &S::device>("device"),
                    field<S, &S::plays>("plays"), field<S, &S::skips>("skips"),
                    field<S, &S::completes>("completes"), field<S, &S::play_time>("play_time"),
                    field<S, &S::first_played>("first_played", Absent::Null),
                    field<S, &S::last_played>("last_played", Absent::Null))
MAVELIN_SYNC_RECORD(RatingRow, field<S, &S::key>("key"), field<S, &S::rating>("rating"), field<S, &S::hlc>("hlc"))
MAVELIN_SYNC_RECORD(TagRow, field<S, &S::key>("key"), field<S, &S::tag>("tag"), field<S, &S::deleted>("deleted"),
                    field<S, &S::hlc>("hlc"))
MAVELIN_SYNC_RECORD(PlaylistRow, field<S, &S::name>("name"), field<S, &S::rules_json>("rules_json"),
                    field<S, &S::limit_n>("limit_n", Absent::Null), field<S, &S::order_by>("order_by"),
                    field<S, &S::deleted>("deleted"), field<S, &S::hlc>("hlc"))
MAVELIN_SYNC_RECORD(SessionRow, field<S, &S::uuid>("uuid"), field<S, &S::key>("key"),
                    field<S, &S::origin_device>("origin_device"), field<S, &S::path_hint>("path_hint"),
                    field<S, &S::started_at>("started_at"), field<S, &S::ended_at>("ended_at", Absent::Null),
                    field<S, &S::played_duration>("played_duration"), field<S, &S::was_skipped>("was_skipped"),
                    field<S, &S::was_completed>("was_completed"), field<S, &S::naturally_ended>("naturally_ended"),
                    field<S, &S::play_hour>("play_hour", Absent::Null),
                    field<S, &S::play_weekday>("play_weekday", Absent::Null),
                    field<S, &S::source>("source", Absent::Null),
                    field<S, &S::listening_session_id>("listening_session_id", Absent::Null),
                    field<S, &S::data_quality_flag>("data_quality_flag", Absent::Null))
MAVELIN_SYNC_RECORD(FeedbackRow, field<S, &S::uuid>("uuid"), field<S, &S::key>("key"),
                    field<S, &S::origin_device>("origin_device"), field<S, &S::path_hint>("path_hint"),
                    field<S, &S::thumb>("thumb"), field<S, &S::note>("note", Absent::Null),
                    field<S, &S::created_at>("created_at"))
MAVELIN_SYNC_RECORD(ChangeSet, field<S, &S::device_id>("device_id"),
                    field<S, &S::feed_id>("feed_id", Absent::Fallback), field<S, &S::seq_to>("seq_to"),
                    field<S, &S::more>("more"), field<S, &S::counters>("counters"), field<S, &S::ratings>("ratings"),
                    field<S, &S::tags>("tags"), field<S, &S::sessions>("sessions"),
                    field<S, &S::feedback>("feedback"), field<S, &S::playlists>("playlists", Absent::Fallback))
MAVELIN_SYNC_RECORD(ApplyReport, field<S, &S::playlists>("playlists", Absent::Fallback),
                    field<S, &S::counters>("counters"), field<S, &S::ratings>("ratings"), field<S, &S::tags>("tags"),
                    field<S, &S::sessions>("sessions"), field<S, &S::feedback>("feedback"),
                    field<S, &S::tracks_updated>("tracks_updated"), field<S, &S::ahead>("ahead", Absent::Fallback))

#undef MAVELIN_SYNC_RECORD

template <class T>
T read_whole(std::string_view text) {
    // Value-initialised, so fields missing from the text keep their defaults. A fault leaves by
    // exception, and the half-filled record is dropped with it.
    T v{};
    Reader(text, slot_for(v)).run();
    return v;
}

}  // namespace

// These check form and types, not ranges: a counter row with -3 plays reads without complaint. Any
// fault in one row refuses the whole text with a ReadError.
ChangeSet deserialize_change_set(std::string_view t) { return read_whole<ChangeSet>(t); }
ApplyReport deserialize_apply_report(std::string_view t) { return read_whole<ApplyReport>(t); }
CounterRow deserialize_counter_row(std::string_view t) { return read_whole<CounterRow>(t); }
RatingRow deserialize_rating_row(std::string_view t) { return read_whole<RatingRow>(t); }
TagRow deserialize_tag_row(std::string_view t) { return read_whole<TagRow>(t); }
PlaylistRow deserialize_playlist_row(std::string_view t) { return read_whole<PlaylistRow>(t); }
// This one and the feedback reader below also read the waiting rows' payloads while a page is
// built; there a ReadError marks the row as unsent instead of ending the page.
SessionRow deserialize_session_row(std::string_view t) { return read_whole<SessionRow>(t); }
FeedbackRow deserialize_feedback_row(std::string_view t) { return read_whole<FeedbackRow>(t); }

}  // namespace mavelin::sync
