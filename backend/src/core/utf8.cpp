#include "core/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

namespace mavelin {

namespace {

// The East Asian code pages Windows and older sites saved text in, as ICU's detector names
// them. Their two-byte characters show a clear pattern over a few lines; read as
// windows-1252 they are nothing but letters with accents.
constexpr std::array<std::string_view, 5> kDoubleByteCodePages{"GB18030", "Big5", "Shift_JIS", "EUC-JP", "EUC-KR"};
// Below this the detector is guessing: a few umlauts fit a two-byte code page as well.
constexpr std::int32_t kSureConfidence = 50;

// `bytes` in UTF-8 when they read, with certainty, as one of kDoubleByteCodePages.
std::optional<std::string> double_byte_to_utf8(std::string_view bytes) {
    if (bytes.size() > std::size_t(INT32_MAX)) return std::nullopt;
    UErrorCode e = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, decltype(&ucsdet_close)> detector(ucsdet_open(&e), &ucsdet_close);
    if (U_FAILURE(e)) return std::nullopt;
    ucsdet_setText(detector.get(), bytes.data(), std::int32_t(bytes.size()), &e);
    const UCharsetMatch* match = ucsdet_detect(detector.get(), &e);
    if (U_FAILURE(e) || !match || ucsdet_getConfidence(match, &e) < kSureConfidence) return std::nullopt;
    const char* name = ucsdet_getName(match, &e);
    if (U_FAILURE(e) || !name ||
        std::find(kDoubleByteCodePages.begin(), kDoubleByteCodePages.end(), std::string_view(name)) ==
            kDoubleByteCodePages.end())
        return std::nullopt;
    // Each byte gives at most one character of at most three bytes in UTF-8.
    std::string out(bytes.size() * 3 + 1, '\0');
    const std::int32_t n = ucnv_convert("UTF-8", name, out.data(), std::int32_t(out.size()), bytes.data(),
                                        std::int32_t(bytes.size()), &e);
    if (U_FAILURE(e)) return std::nullopt;
    out.resize(std::size_t(n));
    return out;
}

// Length of the well-formed sequence starting at `i`, or 0 when it is ill-formed; `bad`
// then receives the length of the maximal subpart to replace (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) noexcept {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t b0 = byte(i);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return 0;
        std::uint8_t b = byte(i + k);
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        bad = k + 1;
    }
    return need;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        std::size_t n = sequence_length(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view without_utf8_bom(std::string_view s) noexcept {
    return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s;
}

std::optional<std::string> utf16_marked_to_utf8(std::string_view bytes) {
    const bool little = bytes.starts_with("\xFF\xFE");
    if (!little && !bytes.starts_with("\xFE\xFF")) return std::nullopt;
    auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        return little ? char32_t(b << 8 | a) : char32_t(a << 8 | b);
    };
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 2;
    for (; i + 1 < bytes.size(); i += 2) {
        char32_t u = unit(i);
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        append_utf8(out, u >= 0xD800 && u < 0xE000 ? char32_t(0xFFFD) : u);
    }
    if (i < bytes.size()) append_utf8(out, 0xFFFD);
    return out;
}

std::string xml_text(std::string_view s) {
    std::string text = utf8_lossy(s);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            out += "\xEF\xBF\xBD";
        } else if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
            out += "\xEF\xBF\xBD";
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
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

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) append_utf8(out, c);
    return out;
}

namespace {

// What windows-1252 puts at the bytes 0x80–0x9F; the five it leaves unassigned keep the
// code point of their number.
constexpr char32_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

}  // namespace

std::string windows1252_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) append_utf8(out, c >= 0x80 && c < 0xA0 ? kWindows1252High[c - 0x80] : c);
    return out;
}

std::optional<unsigned char> windows1252_byte(char32_t cp) noexcept {
    for (std::size_t i = 0; i < std::size(kWindows1252High); ++i)
        if (kWindows1252High[i] == cp) return static_cast<unsigned char>(0x80 + i);
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<unsigned char>(cp);
    return std::nullopt;
}

std::string utf8_or_windows1252(std::string_view bytes) {
    return is_valid_utf8(bytes) ? std::string(bytes) : windows1252_to_utf8(bytes);
}

std::string text_file_to_utf8(std::string_view bytes) {
    if (std::optional<std::string> wide = utf16_marked_to_utf8(bytes)) return std::move(*wide);
    std::string_view rest = without_utf8_bom(bytes);
    if (is_valid_utf8(rest)) return std::string(rest);
    if (std::optional<std::string> wide = double_byte_to_utf8(rest)) return std::move(*wide);
    std::string out;
    out.reserve(rest.size() + rest.size() / 8);
    while (!rest.empty()) {
        const std::size_t eol = rest.find_first_of("\r\n");
        const std::size_t end = eol == std::string_view::npos ? rest.size() : eol + 1;
        out += utf8_or_windows1252(rest.substr(0, eol));
        if (eol != std::string_view::npos) out += rest[eol];
        rest.remove_prefix(end);
    }
    return out;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        std::size_t n = sequence_length(s, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::size_t utf8_length(std::string_view s) noexcept {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) noexcept {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == n) return s.substr(0, i);
            ++chars;
        }
    }
    return s;
}

std::string_view utf8_prefix_bytes(std::string_view s, std::size_t bytes) noexcept {
    if (s.size() <= bytes) return s;
    std::size_t cut = bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

std::string printable(std::string_view s) {
    const std::string valid = utf8_lossy(s);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        const bool c1 = c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) {
            out += "\uFFFD";
            if (c1) ++i;
            continue;
        }
        out += valid[i];
    }
    return out;
}

}  // namespace mavelin
