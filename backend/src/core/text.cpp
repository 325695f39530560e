/*
 * Runs UTF-8 text through ICU for letter case, normal forms and domain names, and walks it
 * character by character for white space and visible text. The case functions share map_case, the
 * normal forms share normalise and the domain functions share map_domain, each passing in the ICU
 * routine to run. ICU's case map is kept per thread and its IDNA object once for the process, both
 * made on first use. When ICU reports a failure, callers get text back or nullopt, not a status.
 */
#include "core/text.hpp"

#include <memory>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace mavelin {

namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

UCaseMap* root_case_map() {
    // One per thread: a UCaseMap is not safe for concurrent use.
    thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
    }();
    return map.get();
}

using CaseMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// Ill-formed input is repaired before ICU sees it, so even the failure paths return valid UTF-8,
// which may then differ from `input`. An empty text returns early and needs no case map.
std::string map_case(std::string_view input, CaseMapping mapping) {
    std::string valid = is_valid_utf8(input) ? std::string(input) : utf8_lossy(input);
    if (valid.empty()) return valid;
    UCaseMap* map = root_case_map();
    // Case mapping can lengthen a text, so 16 spare bytes let most short ones fit at the first
    // attempt. Ten "ΐ" are 20 bytes and get room for 36, but upper-case to 60, which takes the
    // second attempt.
    std::string out(valid.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = mapping(map, out.data(), static_cast<int32_t>(out.size()), valid.data(),
                            static_cast<int32_t>(valid.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU still returns the full length needed, so the second attempt has
            // exactly enough room. No byte is left for a terminator then, which ICU reports as a
            // warning, and U_FAILURE does not count warnings.
            out.assign(static_cast<size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) return valid;
        out.resize(static_cast<size_t>(n));
        return out;
    }
    return valid;
}

using NormalizerOf = const icu::Normalizer2* (*)(UErrorCode&);

// Gives back the input's own bytes whenever there is nothing to do or something fails, so a caller
// can't tell a failure from a text already in the form.
std::string normalise(std::string_view input, NormalizerOf instance) {
    std::string in(input);
    // ASCII is in every normal form, and most names and paths are ASCII: no ICU call.
    if (is_ascii(in)) return in;
    if (!is_valid_utf8(input)) return in;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = instance(status);
    if (U_FAILURE(status)) return in;
    const icu::StringPiece piece(in.data(), static_cast<int32_t>(in.size()));
    // Most text is already in the form asked for; checking is cheaper than rewriting.
    if (n->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return in;
    // ICU calls do nothing when handed a status that already holds a failure, so one left by the
    // check above must be cleared before rewriting.
    status = U_ZERO_ERROR;
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    n->normalizeUTF8(0, piece, sink, nullptr, status);
    return U_FAILURE(status) ? in : out;
}

struct IdnaCloser {
    void operator()(UIDNA* idna) const noexcept { uidna_close(idna); }
};

// Shared by all threads: a UIDNA holds no state between calls.
const UIDNA* url_idna() {
    // A function-local static is initialised once even when several threads arrive together. If
    // opening fails, the null stays for the life of the process and map_domain answers nullopt
    // each time.
    static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* made = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                          UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                                      &status);
        return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? made : nullptr);
    }();
    return idna.get();
}

// The errors the URL standard's "domain to ASCII" does not count (CheckHyphens and
// VerifyDnsLength are off there).
constexpr uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

using IdnaMapping = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

// Same two-attempt scheme as map_case, but a name ICU objects to gives nullopt instead of the
// input.
std::optional<std::string> map_domain(std::string_view domain, IdnaMapping mapping) {
    const UIDNA* idna = url_idna();
    if (!idna || !is_valid_utf8(domain)) return std::nullopt;
    std::string out(domain.size() * 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        // Set afresh for each attempt, so errors noted during an attempt that overflowed do not
        // count against the next.
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n = mapping(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                  static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<size_t>(n), '\0');
            continue;
        }
        // Faults in the name itself arrive in info.errors while `status` still reads as success,
        // so both must be looked at. The mask drops the tolerated kinds: "-a.de" raises only the
        // leading-hyphen bit and passes, while a disallowed character leaves another bit set and
        // fails.
        if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
        out.resize(static_cast<size_t>(n));
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    return map_domain(domain, &uidna_nameToASCII_UTF8);
}

std::string domain_to_unicode(std::string_view domain) {
    auto shown = map_domain(domain, &uidna_nameToUnicodeUTF8);
    return shown ? std::move(*shown) : std::string(domain);
}

std::string to_nfc(std::string_view input) { return normalise(input, &icu::Normalizer2::getNFCInstance); }

std::string to_nfd(std::string_view input) { return normalise(input, &icu::Normalizer2::getNFDInstance); }

std::string to_lower_unicode(std::string_view input) { return map_case(input, &ucasemap_utf8ToLower); }

std::string to_upper_unicode(std::string_view input) { return map_case(input, &ucasemap_utf8ToUpper); }

std::string fold_case_unicode(std::string_view input) { return map_case(input, &ucasemap_utf8FoldCase); }

// Returns a view into `s`, valid only as long as the bytes behind `s`. With a two-byte no-break
// space in front, "a" and one blank behind, `begin` becomes 2 and `end` 3, leaving the one byte
// "a".
std::string_view trim_unicode(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto len = static_cast<int32_t>(s.size());
    int32_t begin = 0;
    while (begin < len) {
        int32_t i = begin;
        UChar32 c;
        U8_NEXT(p, i, len, c);
        // U8_NEXT gives a negative `c` for an ill-formed sequence. `begin` moves only after the
        // character proved to be white space, so it always stands on a character's start.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    int32_t end = len;
    // Walking back stops at `begin`, so a text of nothing but white space ends with both equal and
    // yields an empty view.
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(p, begin, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

bool shows_text(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto len = static_cast<int32_t>(s.size());
    for (int32_t i = 0; i < len;) {
        UChar32 c;
        U8_NEXT(p, i, len, c);
        if (c < 0) return true;
        const auto type = u_charType(c);
        // White space needs its own test because an ordinary blank is neither a control nor a
        // format character. A zero-width space is the opposite case: a format character without
        // the White_Space property.
        if (!u_isUWhiteSpace(c) && type != U_CONTROL_CHAR && type != U_FORMAT_CHAR) return true;
    }
    return false;
}

std::string lf_line_breaks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r') {
            out += s[i];
            continue;
        }
        out += '\n';
        // Skips the LF of a CR LF pair so it isn't written twice: "a\r\nb\rc" becomes "a\nb\nc",
        // and "\r\r\n" becomes two line feeds. The bounds check covers a CR as the last byte.
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
    return out;
}

std::string collapse_unicode_space(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const auto len = static_cast<int32_t>(s.size());
    std::string out;
    out.reserve(s.size());
    bool pending_blank = false;
    int32_t i = 0;
    while (i < len) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(p, i, len, c);
        if (c >= 0 && u_isUWhiteSpace(c)) {
            // White space is only remembered here, never written. With nothing in `out` yet it is
            // forgotten, which drops leading blanks; a run at the end stays pending and is lost
            // when the loop ends.
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        // Copies the character's original bytes, so ill-formed sequences pass through unchanged.
        out.append(s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    return out;
}

}  // namespace mavelin
