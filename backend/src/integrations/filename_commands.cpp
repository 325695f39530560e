// File-name analysis and name cleaning for the tag editor and the file-name fixes. All
// four are synchronous and only compute: no file, store or network is touched.
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "integrations/filename_analysis.hpp"
#include "integrations/track_rename.hpp"
#include "ipc/command_registry.hpp"

namespace mavelin {

/// What the file name of `path` says: artist, title, track number, guests, junk, whether
/// it is a numbered copy, and a confidence. Never fails.
[[mavelin::command]]
auto analyze_filename(PathArgument path) -> integrations::FilenameAnalysis {
    return integrations::analyze_filename(path);
}
MAVELIN_REGISTER_COMMAND(analyze_filename, "path");

/// The same analysis per path, in the order of `paths`.
[[mavelin::command]]
auto analyze_filenames(std::vector<PathArgument> paths) -> std::vector<integrations::FilenameAnalysis> {
    std::vector<integrations::FilenameAnalysis> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(integrations::analyze_filename(p));
    return out;
}
MAVELIN_REGISTER_COMMAND(analyze_filenames, "paths");

/// Per path the cleaned file stem as the renaming command writes it (the characters a
/// file name may not hold elsewhere replaced by "_"), or null when cleaning changes
/// nothing or leaves nothing. The renaming command appends the old extension.
[[mavelin::command]]
auto clean_filenames(std::vector<PathArgument> paths) -> std::vector<std::optional<std::string>> {
    std::vector<std::optional<std::string>> out;
    out.reserve(paths.size());
    for (const auto& p : paths) {
        const std::string_view stem = integrations::file_stem(p);
        const std::string cleaned = integrations::clean_file_name(stem);
        // The rename dialog shows this stem as the new name before anything is renamed: it
        // must be the name the file will get, not one the rename then changes again.
        std::string written = integrations::file_name_part(cleaned);
        if (written.empty() || cleaned == trim_unicode(stem))
            out.emplace_back(std::nullopt);
        else
            out.emplace_back(std::move(written));
    }
    return out;
}
MAVELIN_REGISTER_COMMAND(clean_filenames, "paths");

/// One tag text without its junk (web addresses, host names, bracketed remarks), white
/// space collapsed.
[[mavelin::command]]
auto clean_metadata_string(std::string s) -> std::string { return integrations::clean_metadata_text(s); }
MAVELIN_REGISTER_COMMAND(clean_metadata_string, "s");

}  // namespace mavelin
