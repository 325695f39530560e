#pragma once
// Unicode text helpers where ASCII rules would be wrong: full lower-casing and white space
// as Unicode defines them. Input that is not valid UTF-8 is handled per function.
#include <optional>
#include <string>
#include <string_view>

namespace mavelin {

// Full Unicode lower-casing (language-neutral, one character may become several; a final
// sigma becomes ς). Ill-formed UTF-8 sequences are replaced by U+FFFD first.
std::string to_lower_unicode(std::string_view s);
// Full Unicode upper-casing (language-neutral; ß becomes SS), with the same handling of
// ill-formed input.
std::string to_upper_unicode(std::string_view s);
// Full Unicode case folding (language-neutral): the form in which texts that differ in
// letter case alone are equal. Each character folds on its own, without regard to its
// neighbours (Σ, σ and ς all become σ; ß becomes ss). Ill-formed input as above.
std::string fold_case_unicode(std::string_view s);

// `s` without Unicode white space (the White_Space property) at either end. Bytes that are
// not valid UTF-8 count as not white space.
std::string_view trim_unicode(std::string_view s) noexcept;

// Whether `s` holds a character a reader sees: anything but white space, control characters
// and format characters (zero-width blanks and joiners, direction marks, the byte order
// mark), which a tagger may leave in a field that names nothing. Bytes that are not valid
// UTF-8 count as seen: they show as U+FFFD.
bool shows_text(std::string_view s) noexcept;

// `s` split at every run of Unicode white space, the non-empty pieces joined by one blank
// (so the result is trimmed too).
std::string collapse_unicode_space(std::string_view s);

// `s` with every line break a line feed: CR LF (Windows) and a CR alone (what iTunes and
// programs of older Macs write) each become one LF. A CR alone breaks no line where text
// is shown or split at line feeds: lines written that way run into one.
std::string lf_line_breaks(std::string_view s);

// `s` in Unicode's composed (NFC) or decomposed (NFD) normal form: the same letters, one
// way of writing them. Input that is not valid UTF-8 comes back unchanged.
std::string to_nfc(std::string_view s);
std::string to_nfd(std::string_view s);

// A domain name in the ASCII form that DNS and the URL standard use ("münchen.de" gives
// "xn--mnchen-3ya.de"), by UTS #46 without transitional mapping, as browsers do (so also
// lower-cased). Hyphen and length rules are not applied, as the URL standard has it.
// nullopt when the name has no such form (ill-formed UTF-8, a disallowed character).
std::optional<std::string> domain_to_ascii(std::string_view domain);
// The reverse, for showing a name: each "xn--" label as the letters it stands for. A name
// that does not decode comes back unchanged.
std::string domain_to_unicode(std::string_view domain);

}  // namespace mavelin
