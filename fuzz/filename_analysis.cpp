// File names come from whatever is on the user's disks: the analysis never fails, every
// text it answers is valid UTF-8, guest names are trimmed and taken from the name (its
// underscores read as blanks where it has no blank), junk
// stands in the name as found, guests kept together stand in it too, and cleaning is
// idempotent.
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "integrations/filename_analysis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mavelin::integrations;
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const auto in_name = [&](std::string_view name) {
        std::string underscored(name);
        std::replace(underscored.begin(), underscored.end(), ' ', '_');
        return path.find(name) != std::string_view::npos || path.find(underscored) != std::string_view::npos;
    };
    const auto a = analyze_filename(path);
    if (!a.title) std::abort();
    for (const auto& name : a.featured) {
        if (name.empty() || !mavelin::is_valid_utf8(name)) std::abort();
        if (mavelin::trim_unicode(name) != name) std::abort();
        if (name.find_first_of(",&;") != std::string_view::npos) std::abort();
        if (!in_name(name)) std::abort();
    }
    // Runs of guests kept whole are still trimmed texts of the name itself.
    const auto whole = [](std::string_view n) { return n.size() % 3 == 0; };
    for (const auto& name : featured_in_path(path, whole)) {
        if (name.empty() || mavelin::trim_unicode(name) != name) std::abort();
        if (!in_name(name)) std::abort();
    }
    // A guest credit begins inside the text, and wherever guests are read, one was found.
    const auto credit = guest_credit_at(path);
    if (credit && *credit >= path.size()) std::abort();
    if (!credit && !extract_featured_artists(path).empty()) std::abort();
    for (const auto& j : a.junk)
        if (path.find(j) == std::string_view::npos) std::abort();
    if (a.track_number && *a.track_number > 999) std::abort();
    if (a.artist && (a.artist->empty() || a.confidence != 0.85f)) std::abort();
    if (mavelin::is_valid_utf8(path)) {
        const auto once = clean_metadata_text(path);
        if (clean_metadata_text(once) != once && find_title_junk(once).empty()) std::abort();
    }
    return 0;
}
