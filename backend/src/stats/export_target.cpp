#include "stats/export_target.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/path_policy.hpp"

namespace mavelin {

Result<void> check_export_target(std::string_view target) {
    std::string_view trimmed = trim_unicode(target);
    // "content://" targets are the document providers of a phone; a desktop has none, so
    // such a text is as unusable here as a relative path.
    if (!trimmed.empty() && platform::is_local_path(trimmed)) return {};
    return fail(export_target_refusal(target));
}

std::string export_target_refusal(std::string_view target) {
    return fmt::format("Ungültiges Exportziel: „{}“ — bitte einen Ordner bzw. eine Datei auswählen.", target);
}

}  // namespace mavelin
