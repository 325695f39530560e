/*
 * Validates, repairs, decodes and splits UTF-8 held in byte strings. One function knows the rules
 * for well-formed sequences and serves both the strict check and the lossy conversion. The decoder
 * applies no such rules and expects text that has passed them; trimming and splitting are built on
 * it and move by whole code points. They return views into their argument, so that text must
 * outlive the results.
 */
#include "ipcindex/unicode.hpp"

#include <algorithm>

namespace ipcindex {
namespace {

// Length of the well-formed sequence at `pos`, or 0 when it is ill-formed; in that
// case `prefix` holds the length of its longest well-formed beginning (at least 1),
// which is what one replacement character stands for.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& prefix) noexcept {
    // char may be signed, so bytes are compared as unsigned values.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    prefix = 1;
    if (lead < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // C0 and C1 are left out because they could only begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead == 0xE0) {
        // A second byte below A0 would be an overlong form of a code point under U+0800.
        need = 2, lo = 0xA0;
    } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
        need = 2;
    } else if (lead == 0xED) {
        // ED followed by A0 or more would encode a surrogate.
        need = 2, hi = 0x9F;
    } else if (lead == 0xF0) {
        // A second byte below 90 would be an overlong form of a code point under U+10000.
        need = 3, lo = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        need = 3;
    } else if (lead == 0xF4) {
        // F4 8F is the highest allowed beginning; beyond it lie values above U+10FFFF.
        need = 3, hi = 0x8F;
    } else {
        // A continuation byte or a value that cannot lead a sequence; `prefix` stays 1.
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= s.size()) return 0;
        const unsigned char b = byte(pos + k);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return 0;
        // Grows with each accepted byte: for E2 82 41 the third byte fails with `prefix` at 2, so
        // E2 82 becomes one replacement character and 41 is read afresh.
        prefix = k + 1;
    }
    return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t pos = 0, prefix = 0;
    while (pos < bytes.size()) {
        const std::size_t n = sequence_length(bytes, pos, prefix);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0, prefix = 0;
    while (pos < bytes.size()) {
        const std::size_t n = sequence_length(bytes, pos, prefix);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // At least 1, so the loop moves on even over bytes that cannot begin a sequence.
            pos += prefix;
        } else {
            out.append(bytes.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

bool is_white_space(char32_t c) noexcept {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_alphanumeric(char32_t c) noexcept {
    if (c < 0x80) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    }
    const auto* begin = detail::kAlphanumericRanges;
    const auto* end = begin + detail::kAlphanumericRangeCount;
    // Finds the first range starting after `c`, so the range before it is the one candidate. This
    // needs the table sorted by first value, without overlaps.
    const auto* it = std::upper_bound(begin, end, c, [](char32_t v, const detail::CodeRange& r) {
        return v < r.first;
    });
    return it != begin && c <= (it - 1)->last;
}

// `pos` must lie inside the text, at the first byte of a code point. The length stored is at least
// 1, which lets callers advance by it without a check.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // Keeps the loop below from reading beyond the end of the text.
    n = std::min(n, text.size() - pos);
    // The mask keeps the lead byte's payload and each later byte adds six bits: C3 A9 gives 3,
    // then 3 * 64 + 0x29 = 0xE9.
    char32_t c = lead & (n == 4 ? 0x07 : n == 3 ? 0x0F : 0x1F);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (byte(pos + k) & 0x3F);
    length = n;
    return c;
}

std::string_view trim_start(std::string_view text) noexcept {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t n = 0;
        if (!is_white_space(decode_at(text, pos, n))) break;
        pos += n;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) noexcept {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t n = 0;
        if (!is_white_space(decode_at(text, start, n))) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    // npos means that no piece is open, which is how a run of blanks yields no empty pieces: " a
    // bc" gives "a" and "bc".
    std::size_t pos = 0, piece_start = std::string_view::npos;
    while (pos < text.size()) {
        std::size_t n = 0;
        const bool blank = is_white_space(decode_at(text, pos, n));
        if (blank && piece_start != std::string_view::npos) {
            pieces.push_back(text.substr(piece_start, pos - piece_start));
            piece_start = std::string_view::npos;
        } else if (!blank && piece_start == std::string_view::npos) {
            piece_start = pos;
        }
        pos += n;
    }
    // A piece reaching the end of the text has no blank after it to close it.
    if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
    return pieces;
}

}  // namespace ipcindex
