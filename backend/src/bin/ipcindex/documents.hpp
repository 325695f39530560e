#pragma once
// The four generated Markdown documents, each built whole as text. Names,
// signatures and bodies go in as written, without Markdown escaping.
#include <cstdint>
#include <string>
#include <string_view>

#include "ipcindex/extraction.hpp"

namespace ipcindex {

std::string commands_document(const Extraction& found);
std::string events_document(const Extraction& found);
std::string tables_document(const Extraction& found);
// `timestamp` is written as given (see format_utc_timestamp).
std::string readme_document(const Extraction& found, std::string_view timestamp);

// Seconds since 1970-01-01 UTC as "YYYY-MM-DDTHH:MM:SSZ"; negative counts as zero.
std::string format_utc_timestamp(std::int64_t seconds);

// Tidies indentation copied from the source: a carriage return before a line feed
// goes, runs of 16 blanks become 4, then runs of 12 become 4, then the ends are
// trimmed. Tabs are left alone.
std::string collapse_body(std::string_view body);

}  // namespace ipcindex
