/*
 * Answers two questions about the reports folder under the database directory: which page was
 * written last, and whether a given path may be opened. The status scan keeps its state in one
 * ReportStatus and returns whatever it has filled in when a step fails. Opening goes through
 * report_file, which resolves both paths before comparing them, and only the resolved path reaches
 * the desktop's handler.
 */
#include "report/report_folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "core/os_error.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "platform/opener.hpp"
#include "report/report_generation.hpp"

namespace mavelin::report {

namespace fs = std::filesystem;

namespace {

bool counts_as_report(std::string_view name) {
    constexpr std::string_view kSuffix = ".html";
    // The length test must come first: for a shorter name the subtraction would wrap round and
    // substr would throw.
    return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix &&
           name.find("latest") == std::string_view::npos;
}

// Whether `inner` is `outer` or lies below it, compared component by component (so
// "reports-old" is not inside "reports").
bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        // A path ending in a separator iterates with an empty last component, which would match
        // nothing in `inner`.
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

ReportStatus read_report_status(const fs::path& db_dir) noexcept {
    ReportStatus status;
    try {
        const fs::path dir = db_dir / kReportsFolderName;
        // Set before the listing, so a missing folder is still named in the answer.
        status.reports_dir = utf8_lossy(dir.native());
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec) return status;
        struct Latest {
            fs::path path;
            struct timespec mtime;
            std::uint64_t size;
        };
        std::optional<Latest> latest;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const std::string name = it->path().filename().native();
            if (!is_valid_utf8(name) || !counts_as_report(name)) continue;
            struct stat st;
            // An entry that vanished since it was listed, or a link to nothing, is skipped before
            // it is counted.
            if (::stat(it->path().c_str(), &st) != 0) continue;
            ++status.total_reports;
            const auto& t = st.st_mtim;
            // Nanoseconds decide within one second: 100 s + 7 ns replaces 100 s + 5 ns, while an
            // equal time replaces nothing.
            if (!latest || t.tv_sec > latest->mtime.tv_sec ||
                (t.tv_sec == latest->mtime.tv_sec && t.tv_nsec > latest->mtime.tv_nsec))
                latest = Latest{it->path(), t, static_cast<std::uint64_t>(st.st_size)};
        }
        if (!latest) return status;
        status.latest_path = utf8_lossy(latest->path.native());
        status.latest_size_bytes = latest->size;
        // A write time before 1970 leaves only the date null; path and size are still given.
        if (latest->mtime.tv_sec >= 0)
            status.latest_generated_at = rfc3339_utc_seconds(latest->mtime.tv_sec);
    } catch (const std::exception&) {
        // Only allocation can get here; what was read stands.
    }
    return status;
}

Result<fs::path> report_file(const fs::path& db_dir, const fs::path& path) {
    std::error_code ec;
    // Both sides must be canonical because lies_within compares names only: unresolved,
    // "reports/../x" would pass as inside. This also lets the folder itself be a link.
    const fs::path folder = fs::canonical(db_dir / kReportsFolderName, ec);
    if (ec) return fail("Report-Ordner fehlt: " + os_error_text(ec.value()));
    fs::path file = fs::canonical(path, ec);
    if (ec) return fail("Report nicht gefunden: " + os_error_text(ec.value()));
    if (!lies_within(file, folder)) return fail("Pfad liegt außerhalb des Report-Ordners.");
    return file;
}

Result<void> open_report_file(const fs::path& db_dir, std::string_view path) {
    auto file = report_file(db_dir, fs::path(path));
    if (!file) return fail(file.error());
    try {
        platform::start_xdg_open(file.value().string());
    } catch (const Error& e) {
        return fail(std::string("cannot open report: ") + e.what());
    }
    return {};
}

}  // namespace mavelin::report
