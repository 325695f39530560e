#include "report/report_renderer.hpp"

#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/atomic_file.hpp"
#include "core/os_error.hpp"
#include "core/private_files.hpp"
#include "core/time.hpp"
#include "report/report_page.hpp"

namespace mavelin::report {

namespace fs = std::filesystem;

namespace {

// The offset `text` carries, in minutes east of UTC; only called on a text that parsed.
std::chrono::minutes written_offset(std::string_view text) {
    const char last = text.back();
    if (last == 'Z' || last == 'z') return std::chrono::minutes(0);
    const std::string_view o = text.substr(text.size() - 6);  // "+HH:MM"
    const int minutes = ((o[1] - '0') * 10 + (o[2] - '0')) * 60 + (o[4] - '0') * 10 + (o[5] - '0');
    return std::chrono::minutes(o[0] == '-' ? -minutes : minutes);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    std::size_t at = text.find(from);
    if (at == std::string::npos) return;
    out.reserve(text.size() + to.size());
    for (; at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    out.append(text, start);
    text = std::move(out);
}

bool ascii_iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != lower[i]) return false;
    return true;
}

}  // namespace

ReportStamps report_stamps(std::string_view generated_at) {
    auto utc = parse_rfc3339(generated_at);
    if (!utc) return {"report", "", ""};
    using namespace std::chrono;
    const auto local = floor<seconds>(*utc) + written_offset(generated_at);
    const auto day = floor<days>(local);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> tod{local - day};
    const int y = static_cast<int>(ymd.year());
    const unsigned mo = static_cast<unsigned>(ymd.month()), d = static_cast<unsigned>(ymd.day());
    const auto h = tod.hours().count(), mi = tod.minutes().count(), s = tod.seconds().count();
    return {fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", y, mo, d, h, mi, s),
            fmt::format("{:02}.{:02}.{:04} um {:02}:{:02} Uhr", d, mo, y, h, mi),
            fmt::format("{:04}-{:02}-{:02}", y, mo, d)};
}

std::string script_safe_json(std::string json_text) {
    // Only "</script" can end the element; "<!--" would let a later "<script" inside the
    // data switch the parser into its double-escaped state, where even the element's own
    // end tag no longer ends it.
    std::string out;
    out.reserve(json_text.size() + 64);
    for (std::size_t i = 0; i < json_text.size(); ++i) {
        const char c = json_text[i];
        if (c == '<') {
            const std::string_view rest = std::string_view(json_text).substr(i);
            if (rest.size() >= 8 && rest[1] == '/' && ascii_iequals(rest.substr(2, 6), "script")) {
                out += "<\\/";
                ++i;  // the slash
                continue;
            }
            if (rest.substr(0, 4) == "<!--") {
                out += "\\u003c";
                continue;
            }
        }
        out += c;
    }
    return out;
}

std::string render_report_page(const ReportData& data) {
    const ReportStamps stamps = report_stamps(data.generated_at);
    std::string page(report_page_template());
    const std::array<std::pair<std::string_view, std::string>, 7> fixed{{
        {"{{GENERATED_AT_HUMAN}}", stamps.human},
        {"{{GENERATED_AT_SHORT}}", stamps.short_date},
        {"{{GENERATED_AT_ISO}}", data.generated_at},
        {"{{APP_VERSION}}", data.meta.app_version},
        {"{{LIBRARY_SIZE}}", std::to_string(data.meta.library_size)},
        {"{{FEATURES_ANALYZED}}", std::to_string(data.meta.features_analyzed)},
        {"{{CHART_JS}}", std::string(chart_js_source())},
    }};
    for (const auto& [placeholder, value] : fixed) replace_all(page, placeholder, value);
    // The data goes in last, so a placeholder's name inside a title stays as typed.
    replace_all(page, "{{REPORT_DATA_JSON}}", script_safe_json(report_data_json(data)));
    return page;
}

Result<fs::path> render_report_html(ReportData data, const fs::path& reports_dir) {
    std::error_code ec;
    create_private_folders(reports_dir, ec);
    if (ec) return fail(os_error_text(ec.value()));

    std::string page;
    try {
        page = render_report_page(data);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // A page whose writing a crash or a kill cut short stays under its temporary name, as
    // large as the page: the next report takes those along.
    remove_stale_replacements(reports_dir, [](std::string_view name) {
        return name.starts_with("mavelin-report-") && name.ends_with(".html");
    });
    const fs::path dated = reports_dir / ("mavelin-report-" + report_stamps(data.generated_at).file + ".html");
    if (auto e = write_file_atomically(dated, page)) return fail(*e);
    // The copy is written from the same bytes, equally whole; the dated file is the result
    // even when it fails.
    (void)write_file_atomically(reports_dir / kLatestReportName, page);
    return dated;
}

}  // namespace mavelin::report
