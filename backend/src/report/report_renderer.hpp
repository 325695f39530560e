#pragma once
// Turns one ReportData into the self-contained report page and writes it into the reports
// folder: the dated file, then the "latest" copy. The page carries its data, its script and
// Chart.js; it asks for nothing when it is opened.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "report/report_data.hpp"

namespace mavelin::report {

inline constexpr std::string_view kLatestReportName = "mavelin-report-latest.html";

// The three texts taken from `generated_at`, in the offset it carries (no conversion).
// A text that does not read as RFC 3339 gives file stamp "report" and empty dates.
struct ReportStamps {
    std::string file;   // "2024-03-01_19-05-09"
    std::string human;  // "01.03.2024 um 19:05 Uhr"
    std::string short_date;  // "2024-03-01"
};
ReportStamps report_stamps(std::string_view generated_at);

// The record's JSON made safe inside a <script> element: "</script" in any case becomes
// "<\/script" and "<!--" becomes "\u003c!--", both the same JSON text.
std::string script_safe_json(std::string json_text);

// The page for `data` (the template with its placeholders filled, the data last).
std::string render_report_page(const ReportData& data);

// Creates `reports_dir` with its parents, writes "mavelin-report-<stamp>.html" and then
// the "latest" copy, each through a temporary file and a rename; a failed copy is ignored.
// Returns the dated file's path, or the operating system's error text (nothing written
// when the folder cannot be made). Runs on the caller's thread; no lock of its own, and two
// writers of one stamp leave one whole file (the later).
Result<std::filesystem::path> render_report_html(ReportData data, const std::filesystem::path& reports_dir);

}  // namespace mavelin::report
