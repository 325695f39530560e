#pragma once
// The report page's fixed texts, compiled into the program (cmake/EmbedReportPage.cmake):
// the template with its eight placeholders, and the charting library it carries.
#include <string_view>

namespace mavelin::report {

// report_page.html as it stands in the sources.
std::string_view report_page_template() noexcept;
// Chart.js's browser build (dist/chart.umd.js), the version the front end's lock pins.
std::string_view chart_js_source() noexcept;

}  // namespace mavelin::report
