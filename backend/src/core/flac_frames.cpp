/*
 * Decodes FLAC frame headers and, from the last bytes of a stream, works out how many samples it
 * holds. The search tries the header parser at each offset from the end backwards and trusts a
 * header only when the one found before it leads up to its number.
 */
#include "core/flac_frames.hpp"

#include <array>

namespace mavelin::flac {

namespace {

std::uint8_t crc8(std::span<const std::uint8_t> bytes) noexcept {
    std::uint8_t crc = 0;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

}  // namespace

std::optional<FrameHeader> parse_frame_header(std::span<const std::uint8_t> b) noexcept {
    // Six bytes are the least a header takes: four fixed, one of number, one of CRC.
    if (b.size() < 6 || b[0] != 0xFF || (b[1] & 0xFE) != 0xF8) return std::nullopt;
    FrameHeader h;
    h.variable_blocks = (b[1] & 0x01) != 0;
    const unsigned size_code = b[2] >> 4;
    const unsigned rate_code = b[2] & 0x0F;
    const unsigned channels = b[3] >> 4;
    const unsigned depth = (b[3] >> 1) & 0x07;
    if (size_code == 0 || rate_code == 15 || channels > 10 || depth == 3 || (b[3] & 0x01) != 0) return std::nullopt;
    // The place, coded as UTF-8 codes its characters, extended to seven bytes for 36 bits.
    std::size_t at = 4;
    // The lead byte tells how many continuation bytes follow, each adding six bits: C2 80 gives 2
    // << 6 | 0 = 128.
    const std::uint8_t lead = b[at++];
    int more = 0;
    std::uint64_t number = 0;
    if (lead < 0x80) number = lead;
    else if ((lead & 0xE0) == 0xC0) more = 1, number = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0) more = 2, number = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0) more = 3, number = lead & 0x07;
    else if ((lead & 0xFC) == 0xF8) more = 4, number = lead & 0x03;
    else if ((lead & 0xFE) == 0xFC) more = 5, number = lead & 0x01;
    else if (lead == 0xFE && h.variable_blocks) more = 6;
    else return std::nullopt;
    for (; more > 0; --more) {
        if (at >= b.size() || (b[at] & 0xC0) != 0x80) return std::nullopt;
        number = number << 6 | (b[at++] & 0x3F);
    }
    h.number = number;
    if (size_code == 1) h.block_size = 192;
    else if (size_code <= 5) h.block_size = 576u << (size_code - 2);
    else if (size_code >= 8) h.block_size = 256u << (size_code - 8);
    else {
        // Codes 6 and 7 store the size less one in one or two bytes after the number, so 0x0F 0xFF
        // means 4096.
        const std::size_t n = size_code == 6 ? 1 : 2;
        if (b.size() < at + n) return std::nullopt;
        h.block_size = (n == 1 ? b[at] : (std::uint32_t{b[at]} << 8 | b[at + 1])) + 1u;
        at += n;
    }
    // The rate itself is not needed, but its extra bytes must be stepped over to reach the CRC,
    // which covers them too.
    if (rate_code == 12) at += 1;
    else if (rate_code == 13 || rate_code == 14) at += 2;
    if (b.size() < at + 1 || crc8(b.first(at)) != b[at]) return std::nullopt;
    return h;
}

std::optional<std::uint64_t> samples_through_last_frame(std::span<const std::uint8_t> tail) noexcept {
    std::optional<FrameHeader> later;
    // Going backwards, `later` is the header found last, nearer the end than `h`.
    for (std::size_t at = tail.size(); at-- > 0;) {
        const std::optional<FrameHeader> h = parse_frame_header(tail.subspan(at));
        if (!h) continue;
        if (later && later->variable_blocks == h->variable_blocks) {
            // The size comes from the earlier frame because the last may be shorter: frame 10 of
            // 1000 samples after one of 4096 gives 10 * 4096 + 1000 = 41960.
            if (!h->variable_blocks && later->number == h->number + 1)
                return later->number * h->block_size + later->block_size;
            if (h->variable_blocks && later->number == h->number + h->block_size)
                return later->number + later->block_size;
        }
        later = h;
    }
    return std::nullopt;
}

}  // namespace mavelin::flac
