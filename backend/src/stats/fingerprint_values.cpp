/*
 * Converts raw fingerprints between 32-bit values and bytes, derives their ids, and judges whether
 * one can tell a recording apart. It also keeps the process-wide fingerprinter that
 * compute_audio_fingerprint calls; until set_audio_fingerprinter has installed one, that call
 * fails.
 */
#include <algorithm>
#include <mutex>

#include "core/hex.hpp"
#include "core/log.hpp"
#include "lib/openssl/digest.hpp"
#include "stats/fingerprint.hpp"

namespace mavelin::stats {

namespace {
std::mutex g_fingerprinter_mutex;
AudioFingerprinter g_fingerprinter = nullptr;
}  // namespace

std::vector<std::uint8_t> raw_fingerprint_bytes(const std::vector<std::uint32_t>& raw) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(raw.size() * 4);
    for (auto v : raw)
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return bytes;
}

std::vector<std::uint32_t> raw_fingerprint_values(const std::vector<std::uint8_t>& bytes) {
    // Starts zeroed for the |= below. An incomplete last group is dropped: 10 bytes give 2 values.
    std::vector<std::uint32_t> raw(bytes.size() / 4);
    for (std::size_t k = 0; k < raw.size(); ++k)
        for (int i = 0; i < 4; ++i) raw[k] |= static_cast<std::uint32_t>(bytes[4 * k + i]) << (8 * i);
    return raw;
}

std::string fingerprint_id(const std::vector<std::uint32_t>& raw) { return to_hex(openssl::sha256(raw_fingerprint_bytes(raw))); }

bool fingerprint_identifies_recording(const std::vector<std::uint32_t>& raw) {
    // Music changes its chroma every few frames: eight distinct values (all of them in a very
    // short file) are far below what any real recording shows and far above a steady signal.
    constexpr std::size_t kDistinct = 8;
    std::vector<std::uint32_t> sorted(raw);
    std::sort(sorted.begin(), sorted.end());
    const auto distinct = static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
    // A file with 5 values needs all 5 distinct, one with 900 needs 8. Without the empty test, no
    // values would pass as 0 >= 0.
    return distinct >= std::min(kDistinct, raw.size()) && !raw.empty();
}

bool stored_fingerprint_identifies_recording(const Statement& st, int col, std::string_view path) {
    const auto type = st.type(col);
    // A NULL raw column, as a left join gives for a track without a fingerprint row, ends here as
    // well.
    if (type != sqlite::ColumnType::Blob && type != sqlite::ColumnType::Text) {
        log::error("[fingerprint] the stored fingerprint of {} holds no raw values; it identifies no recording", path);
        return false;
    }
    return fingerprint_identifies_recording(raw_fingerprint_values(st.blob(col)));
}

bool set_audio_fingerprinter(AudioFingerprinter fingerprinter) noexcept {
    std::lock_guard lock(g_fingerprinter_mutex);
    g_fingerprinter = fingerprinter;
    return true;
}

Result<AudioFingerprint> compute_audio_fingerprint(const std::string& path) {
    AudioFingerprinter fingerprinter;
    {
        // Held only to copy the fingerprinter, so a long computation blocks neither a replacement
        // nor other computations.
        std::lock_guard lock(g_fingerprinter_mutex);
        fingerprinter = g_fingerprinter;
    }
    if (!fingerprinter) return fail("no audio fingerprinter");
    return fingerprinter(path);
}

}  // namespace mavelin::stats
