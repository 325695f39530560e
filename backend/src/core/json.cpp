#include "core/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/json_decode.hpp"
#include "core/json_depth.hpp"
#include "core/utf8.hpp"

namespace mavelin {

double f32_as_f64(float f) noexcept {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    if (ec != std::errc()) return static_cast<double>(f);
    double d = 0;
    std::from_chars(buf, end, d);
    return d;
}

namespace {
// Builds the value as the reader's own DOM builder does while refusing repeated keys.
// Going through the reader's callback and copying every key into a set per object made a
// strict read cost half as much again as a plain one. Here members go straight into the
// object's member vector: a small object's new key is compared with the few before it (the
// lookup an insert makes anyway), a large object is checked once, sorted, when it closes.
// A repeated key is remembered and parsing goes on, so a text that is also malformed
// reports its syntax error, as the reader alone would.
class StrictDomBuilder {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit StrictDomBuilder(json& root, const std::function<void(json&)>* each = nullptr)
        : root_(root), each_(each) {}

    bool duplicate() const noexcept { return duplicate_key_.has_value(); }
    // The record readers' wording, naming the first key found twice.
    std::string duplicate_text() const { return fmt::format("duplicate field `{}`", *duplicate_key_); }

    bool null() { return place(nullptr); }
    bool boolean(bool v) { return place(v); }
    bool number_integer(number_integer_t v) { return place(v); }
    bool number_unsigned(number_unsigned_t v) { return place(v); }
    bool number_float(number_float_t v, const string_t&) { return place(v); }
    bool string(string_t& v) { return place(std::move(v)); }
    bool binary(binary_t& v) { return place(std::move(v)); }

    // Set when the text nests deeper than kMaxJsonDepth; the reader has then been stopped.
    bool too_deep() const noexcept { return too_deep_; }

    bool start_object(std::size_t) {
        if (!room_for_one_more()) return false;
        place(json::value_t::object);
        open_.push_back(last_);
        return true;
    }
    bool key(string_t& k) {
        auto& members = *open_.back()->get_ptr<json::object_t*>();
        if (members.size() < kCompareEach) {
            for (auto& m : members) {
                if (m.first.size() == k.size() && std::memcmp(m.first.data(), k.data(), k.size()) == 0) {
                    note_duplicate(k);
                    slot_ = &m.second;
                    return true;
                }
            }
        }
        members.emplace_back(std::move(k), nullptr);
        slot_ = &members.back().second;
        return true;
    }
    bool end_object() {
        const auto& members = *open_.back()->get_ptr<const json::object_t*>();
        if (members.size() > kCompareEach && !duplicate()) {
            keys_.clear();
            for (const auto& m : members) keys_.emplace_back(m.first);
            std::sort(keys_.begin(), keys_.end());
            if (std::adjacent_find(keys_.begin(), keys_.end()) != keys_.end()) {
                // Rare: walk the members again to name the first one met twice.
                std::set<std::string_view> seen;
                for (const auto& m : members)
                    if (!seen.insert(m.first).second) {
                        note_duplicate(m.first);
                        break;
                    }
            }
        }
        open_.pop_back();
        hand_over_element();
        return true;
    }
    bool start_array(std::size_t) {
        if (!room_for_one_more()) return false;
        place(json::value_t::array);
        open_.push_back(last_);
        return true;
    }
    bool end_array() {
        open_.pop_back();
        hand_over_element();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) { throw Error(e.what()); }

private:
    // Up to this many members each new key is compared with the ones before it.
    static constexpr std::size_t kCompareEach = 32;

    bool room_for_one_more() noexcept {
        if (open_.size() < kMaxJsonDepth) return true;
        too_deep_ = true;
        return false;
    }

    template <class V>
    bool place(V&& v) {
        if (open_.empty()) {
            root_ = json(std::forward<V>(v));
            last_ = &root_;
        } else if (open_.back()->is_array()) {
            last_ = &open_.back()->get_ptr<json::array_t*>()->emplace_back(std::forward<V>(v));
            if (!last_->is_structured()) hand_over_element();
        } else {
            *slot_ = json(std::forward<V>(v));
            last_ = slot_;
        }
        return true;
    }

    // When the top-level array's elements go to `each_`, one that has just been read whole
    // is handed on and dropped, so the array never holds more than one.
    void hand_over_element() {
        if (!each_ || open_.size() != 1 || !root_.is_array()) return;
        // An element must be sound before anyone sees it.
        if (duplicate()) throw Error(duplicate_text());
        auto& elements = *root_.get_ptr<json::array_t*>();
        (*each_)(elements.back());
        elements.pop_back();
    }

    json& root_;
    const std::function<void(json&)>* each_;
    // The containers still open, innermost last; each points into its parent, which takes
    // no new element until this one closes.
    std::vector<json*> open_;
    json* slot_ = nullptr;  // the member the next value of the innermost object goes to
    json* last_ = nullptr;  // the value placed last
    void note_duplicate(const std::string& key) {
        if (!duplicate_key_) duplicate_key_ = key;
    }

    std::vector<std::string_view> keys_;
    std::optional<std::string> duplicate_key_;
    bool too_deep_ = false;
};
}  // namespace

std::optional<std::string> nul_byte_error(std::string_view text) {
    const auto nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    const auto before = text.substr(0, nul);
    const auto line_start = before.rfind('\n');
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    return fmt::format("parse error at line {}, column {}: NUL byte in JSON text", line, column);
}

namespace {
// With `whole` false, the text only has to begin with the value: what follows is not read.
json parse_with(std::string_view text, const std::function<void(json&)>* each, bool whole = true) {
    if (auto e = nul_byte_error(text)) throw Error(*e);
    json j;
    StrictDomBuilder builder(j, each);
    try {
        json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, /*strict=*/whole,
                        /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what());
    }
    if (builder.too_deep()) throw Error(std::string(kTooDeepText));
    if (builder.duplicate()) throw Error(builder.duplicate_text());
    return j;
}
}  // namespace

json parse_strict(std::string_view text) { return parse_with(text, nullptr); }

std::string without_read_text(std::string_view reader_message) {
    return std::string(reader_message.substr(0, reader_message.find("; last read: ")));
}

void parse_strict_array(std::string_view text, const std::function<void(json&)>& each) {
    const json top = parse_with(text, &each);
    if (!top.is_array()) throw Error(fmt::format("invalid type: {}, expected a sequence", describe_json(top)));
}

std::optional<json> parse_lenient(std::string_view text) noexcept {
    try {
        // Returning false for a container keeps it out of the tree, so nothing too deep is built.
        bool too_deep = false;
        json::parser_callback_t refuse_deep = [&too_deep](int depth, json::parse_event_t event, json&) {
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                static_cast<std::size_t>(depth) >= kMaxJsonDepth)
                too_deep = true;
            return !too_deep;
        };
        json j = json::parse(text.begin(), text.end(), refuse_deep, false);
        if (too_deep || j.is_discarded()) return std::nullopt;
        return j;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<json> parse_leading(std::string_view text) noexcept {
    try {
        // What follows the value is not read, so a NUL there ends nothing that matters.
        return parse_with(text.substr(0, text.find('\0')), nullptr, false);
    } catch (...) {
        return std::nullopt;
    }
}

std::string dump(const json& j) {
    JsonWriter w;
    w.value(j);
    return w.take();
}

std::string dump_sorted(const sorted_json& j) { return j.dump(-1, ' ', false, sorted_json::error_handler_t::replace); }

void JsonWriter::make_room(std::size_t n) {
    // Bytes are made writable a few pages at a time, each just before it is written: the
    // filling costs little while they are in the cache, and a list sized ahead for more
    // tracks than it got never touches the pages it did not use.
    constexpr std::size_t kStep = 16 * 1024;
    const std::size_t need = len_ + n;
    if (need > out_.capacity()) {
        out_.resize(len_);
        out_.reserve(std::max(need, 2 * out_.capacity()));
    }
    out_.resize(std::min(out_.capacity(), std::max(need, len_ + kStep)));
}

void JsonWriter::integer(std::int64_t v) {
    separate();
    if (out_.size() - len_ < 24) make_room(24);
    len_ = static_cast<std::size_t>(std::to_chars(out_.data() + len_, out_.data() + out_.size(), v).ptr - out_.data());
}

void JsonWriter::unsigned_integer(std::uint64_t v) {
    separate();
    if (out_.size() - len_ < 24) make_room(24);
    len_ = static_cast<std::size_t>(std::to_chars(out_.data() + len_, out_.data() + out_.size(), v).ptr - out_.data());
}

void JsonWriter::number(double v) {
    separate();
    if (!std::isfinite(v)) {
        put("null", 4);
        return;
    }
    // The reader library's own shortest form ("180.0", "1e-05"), which its writer uses.
    if (out_.size() - len_ < 64) make_room(64);
    len_ = static_cast<std::size_t>(nlohmann::detail::to_chars(out_.data() + len_, out_.data() + out_.size(), v) -
                                    out_.data());
}

void JsonWriter::string(std::string_view s) {
    separate();
    write_string(s);
}

namespace {
// Whether any of the eight bytes in `v` may need more than a copy: a control, a quote, a
// backslash or a byte of a multi-byte sequence. It may answer yes for a block that needs
// nothing (the byte loop then decides), never no for one that does.
inline bool block_needs_a_look(std::uint64_t v) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    if (v & highs) return true;
    // Every byte is below 0x80 now, so a byte below n (at most 0x80) is the lowest to set its
    // high bit in v - n (any borrow only reaches the bytes above it).
    const std::uint64_t quote = v ^ (ones * '"');
    const std::uint64_t backslash = v ^ (ones * '\\');
    return ((v - ones * 0x20) | (quote - ones) | (backslash - ones)) & highs;
}
}  // namespace

// Most strings of a long answer are plain ASCII: they are copied eight bytes at a time and
// escaped in the same pass that finds the first non-ASCII byte, where the rest is checked
// as UTF-8 once.
void JsonWriter::write_string(std::string_view s) {
    const std::size_t start = len_;
    if (out_.size() - len_ < s.size() + 2) make_room(s.size() + 2);
    put('"');
    const char* p = s.data();
    const char* const end = p + s.size();
    const char* run = p;
    const char* bytewise_until = p;  // the bytes of a block that needs a look go one by one
    bool checked = false;
    while (p != end) {
        if (p >= bytewise_until) {
            for (std::uint64_t block; end - p >= 8; p += 8) {
                std::memcpy(&block, p, sizeof block);
                if (block_needs_a_look(block)) break;
            }
            bytewise_until = end - p < 8 ? end : p + 8;
            if (p == end) break;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            if (!checked) {
                // Everything before this byte was ASCII.
                if (!is_valid_utf8(std::string_view(p, static_cast<std::size_t>(end - p)))) {
                    // Which bytes become one U+FFFD is the reader library's rule; it writes
                    // these itself.
                    len_ = start;
                    by_reader(json(std::string(s)));
                    return;
                }
                checked = true;
            }
            ++p;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        put(run, static_cast<std::size_t>(p - run));
        run = ++p;
        switch (c) {
            case '"': put("\\\"", 2); break;
            case '\\': put("\\\\", 2); break;
            case '\b': put("\\b", 2); break;
            case '\t': put("\\t", 2); break;
            case '\n': put("\\n", 2); break;
            case '\f': put("\\f", 2); break;
            case '\r': put("\\r", 2); break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                put(esc, sizeof esc);
            }
        }
    }
    put(run, static_cast<std::size_t>(end - run));
    put('"');
}

template <class J>
void JsonWriter::by_reader(const J& j) {
    out_.resize(len_);
    nlohmann::detail::serializer<J> writer(nlohmann::detail::output_adapter<char>(out_), ' ',
                                          J::error_handler_t::replace);
    writer.dump(j, false, false, 0);
    len_ = out_.size();
}

template <class J>
void JsonWriter::tree(const J& j) {
    switch (j.type()) {
        case J::value_t::null: null(); return;
        case J::value_t::boolean: boolean(j.template get<bool>()); return;
        case J::value_t::number_integer: integer(*j.template get_ptr<const typename J::number_integer_t*>()); return;
        case J::value_t::number_unsigned: unsigned_integer(*j.template get_ptr<const typename J::number_unsigned_t*>()); return;
        case J::value_t::number_float: number(*j.template get_ptr<const typename J::number_float_t*>()); return;
        case J::value_t::string: string(*j.template get_ptr<const typename J::string_t*>()); return;
        case J::value_t::array:
            begin_array();
            for (const auto& e : *j.template get_ptr<const typename J::array_t*>()) tree(e);
            end_array();
            return;
        case J::value_t::object:
            begin_object();
            for (const auto& [k, v] : *j.template get_ptr<const typename J::object_t*>()) {
                key(k);
                tree(v);
            }
            end_object();
            return;
        default:
            // binary values and the reader's discarded marker
            separate();
            by_reader(j);
            return;
    }
}

void JsonWriter::value(const json& j) { tree(j); }
void JsonWriter::value(const sorted_json& j) { tree(j); }

std::string describe_json(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::string: return fmt::format("string {}", dump(v));
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", dump(v));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

std::string strip_json_reader_prefix(std::string_view what) {
    // nlohmann's texts start with "[json.exception.type.NNN] ".
    if (!what.empty() && what.front() == '[') {
        auto end = what.find("] ");
        if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
}

}  // namespace mavelin
