#pragma once
// What the reports folder holds, and opening one of its files with the desktop's handler.
// Neither writes anything; both work while a run is going (they see only whole files).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace mavelin::report {

struct ReportStatus {
    std::optional<std::string> latest_path;
    std::optional<std::string> latest_generated_at;  // last write, UTC, whole seconds, "+00:00"
    std::optional<std::uint64_t> latest_size_bytes;
    std::string reports_dir;
    std::uint32_t total_reports = 0;
};
MAVELIN_RECORD(ReportStatus, latest_path, latest_generated_at, latest_size_bytes, reports_dir, total_reports)

// Counts the names of at least five characters that end in ".html" exactly and hold no
// "latest" (so the copy never counts, other pages do), and names the one written last (the
// first listed of equal times). A folder that cannot be listed gives 0 and nulls.
ReportStatus read_report_status(const std::filesystem::path& db_dir) noexcept;

// The canonical form of `path` when it names something inside the resolved reports
// folder (links followed, so no link leads out of it). Fails with "Report-Ordner fehlt:
// …", "Report nicht gefunden: …" or "Pfad liegt außerhalb des Report-Ordners.".
Result<std::filesystem::path> report_file(const std::filesystem::path& db_dir, const std::filesystem::path& path);

// Opens `path` with "xdg-open" (the canonical path as its only argument, not waited for)
// when it resolves to a file inside the resolved reports folder. Fails with
// "Report-Ordner fehlt: …", "Report nicht gefunden: …", "Pfad liegt außerhalb des
// Report-Ordners." or "cannot open report: …".
Result<void> open_report_file(const std::filesystem::path& db_dir, std::string_view path);

}  // namespace mavelin::report
