/*
 * Checks how a report record becomes an HTML page on disk: the date stamps, the JSON escaping, the
 * filled template and the written files. The page and folder tests share one small record, whose
 * title a test can swap for text that looks like markup or a placeholder. Pages are read back much
 * as a browser would, by cutting out the data element and parsing it. The folder tests compare
 * complete sorted listings, so a leftover or missing file shows.
 */
#include "report/report_renderer.hpp"

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/atomic_file.hpp"
#include "report/report_page.hpp"
#include "support/temp_dir.hpp"
#include "support/user_locale.hpp"

using namespace mavelin;
using namespace mavelin::report;
namespace fs = std::filesystem;

namespace {

// The fixed generated_at decides the names the folder tests expect: its stamp is
// 2024-03-01_19-05-09, with the half second dropped.
ReportData sample_record(std::string title = "Song") {
    ReportData data;
    data.generated_at = "2024-03-01T19:05:09.5+00:00";
    data.meta.app_version = "9.1.4";
    data.meta.library_size = 1234;
    data.meta.features_analyzed = 56;
    ReportTrack t;
    t.path = "/music/a.flac";
    t.title = std::move(title);
    t.artist = "Artist";
    t.play_count = 3;
    data.top_tracks.push_back(t);
    return data;
}

// Counts matches that do not overlap, as the search resumes behind the last one. The searched text
// must not be empty: it would match at the same place for ever.
std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The text of the data element as an HTML parser sees it: from its start tag to the first
// "</script" in any case.
std::string data_element_text(const std::string& page) {
    const std::string open = R"(<script id="report-data" type="application/json">)";
    auto start = page.find(open);
    // ASSERT macros need a function returning void, so a missing tag is recorded with EXPECT and
    // the function still returns a string.
    EXPECT_NE(start, std::string::npos);
    start += open.size();
    // Lower-casing byte by byte keeps the length, so a position found in the copy is valid in the
    // page, and the returned text keeps its own capitals.
    std::string lower = page;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto end = lower.find("</script", start);
    EXPECT_NE(end, std::string::npos);
    return page.substr(start, end - start);
}

// Directory iteration has no defined order; sorting lets callers compare whole lists and pick an
// entry by index.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(ReportStamps, TakesTheFieldsInTheWrittenOffset) {
    struct Case {
        const char* generated_at;
        const char* file;
        const char* human;
        const char* short_date;
    };
    // The nearly full second in the New Year's Eve case must be cut, not rounded, or the date
    // would move to 2025. 30 February has the right form but is no calendar day, so it falls back
    // like plain words do: "report" for the file name and empty text for the other two.
    const Case cases[] = {
        {"2024-03-01T19:05:09.5+00:00", "2024-03-01_19-05-09", "01.03.2024 um 19:05 Uhr", "2024-03-01"},
        {"2024-12-31T23:59:59.999999999+00:00", "2024-12-31_23-59-59", "31.12.2024 um 23:59 Uhr", "2024-12-31"},
        // No conversion: the clock reading stands as written.
        {"2024-03-01T00:30:00+02:00", "2024-03-01_00-30-00", "01.03.2024 um 00:30 Uhr", "2024-03-01"},
        {"2024-03-01T23:30:00-05:00", "2024-03-01_23-30-00", "01.03.2024 um 23:30 Uhr", "2024-03-01"},
        {"2024-03-01T19:05:09Z", "2024-03-01_19-05-09", "01.03.2024 um 19:05 Uhr", "2024-03-01"},
        {"", "report", "", ""},
        {"gestern", "report", "", ""},
        {"2024-02-30T10:00:00+00:00", "report", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.generated_at);
        auto s = report_stamps(c.generated_at);
        EXPECT_EQ(s.file, c.file);
        EXPECT_EQ(s.human, c.human);
        EXPECT_EQ(s.short_date, c.short_date);
    }
}

// JSON allows a slash to be written as \/, which breaks up "</script" without changing the value.
// "<!--" needs its own escape: followed by "<script", it puts an HTML parser into a state where
// the next "</script>" no longer ends the element. Tags that stop short, such as "</scrip", stay
// as they are.
TEST(ScriptSafeJson, NothingInTheDataCanEndOrEscapeTheElement) {
    struct Case {
        const char* title;
        const char* written;
    };
    const Case cases[] = {
        {"</script>", R"(<\/script>)"},
        {"</SCRIPT><b>x", R"(<\/SCRIPT><b>x)"},
        {"</ScRiPt", R"(<\/ScRiPt)"},
        {"<!--<script>", R"(\u003c!--<script>)"},
        {"a<!--b-->c", R"(a\u003c!--b-->c)"},
        {"<scrip", "<scrip"},
        {"</scrip", "</scrip"},
        {"<b>&'\"", R"(<b>&'\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // dump() adds the surrounding quotes and already escapes a quote inside the title, so the
        // expected text of the last case holds \" before script_safe_json has done anything.
        const std::string original = json(c.title).dump();
        const std::string safe = script_safe_json(original);
        EXPECT_EQ(safe, std::string("\"") + c.written + "\"");
        // Still JSON, and the same text once read.
        EXPECT_EQ(json::parse(safe).get<std::string>(), c.title);
    }
}

// The report is written in the desktop program, under the user's locale; a Turkish one
// lower-cases 'I' to itself in the C library, and the browser still ends the element at a
// title's "</SCRIPT".
TEST(ScriptSafeJson, CapitalTagsAreCaughtUnderATurkishLocale) {
    test::UserLocale turkish("tr_TR");
    if (!turkish.available()) GTEST_SKIP() << "no Turkish locale can be built here";
    EXPECT_EQ(script_safe_json(R"("</SCRIPT><img src=x onerror=alert(1)>")"),
              R"("<\/SCRIPT><img src=x onerror=alert(1)>")");
    EXPECT_EQ(script_safe_json(R"("</scrIpt>")"), R"("<\/scrIpt>")");
}

TEST(RenderReportPage, FillsEveryPlaceholderAndPutsTheDataInLast) {
    // Placeholder names sit in the data itself. Were the data put in before the other values, the
    // title's {{APP_VERSION}} would turn into 9.1.4.
    ReportData data = sample_record("{{CHART_JS}} and {{APP_VERSION}}");
    // Replacing this one as well would put the data inside itself.
    data.narrative.push_back("{{REPORT_DATA_JSON}}");
    const std::string page = render_report_page(data);

    for (const char* p : {"{{GENERATED_AT_HUMAN}}", "{{GENERATED_AT_SHORT}}", "{{GENERATED_AT_ISO}}",
                          "{{LIBRARY_SIZE}}", "{{FEATURES_ANALYZED}}"})
        EXPECT_EQ(page.find(p), std::string::npos) << p;
    EXPECT_NE(page.find("<title>Mavelin Report — 2024-03-01</title>"), std::string::npos);
    EXPECT_NE(page.find("generiert am <strong>01.03.2024 um 19:05 Uhr</strong>"), std::string::npos);
    EXPECT_NE(page.find("Version 9.1.4 · 1234 Tracks in der Bibliothek · 56 davon akustisch analysiert"),
              std::string::npos);
    EXPECT_NE(page.find("Mavelin 9.1.4 · 2024-03-01T19:05:09.5+00:00"), std::string::npos);
    EXPECT_NE(page.find(chart_js_source()), std::string::npos);
    // A second match would mean that the title's {{CHART_JS}} had been expanded into the whole
    // library.
    EXPECT_EQ(count_of(page, "Chart.js v4.4.7"), 1u);

    // The placeholders inside the data are the only ones left, exactly as typed.
    EXPECT_EQ(count_of(page, "{{CHART_JS}}"), 1u);
    EXPECT_EQ(count_of(page, "{{APP_VERSION}}"), 1u);
    EXPECT_EQ(count_of(page, "{{REPORT_DATA_JSON}}"), 1u);
    // Compared as parsed values, because escaping may spell the same text differently in the page.
    EXPECT_EQ(json::parse(data_element_text(page)), json::parse(report_data_json(data)));
}

TEST(RenderReportPage, ATitleThatLooksLikeMarkupStaysInsideTheDataElement) {
    for (const char* title : {"</script><script>alert(1)</script>", "</SCRIPT><b>x", "<!--<script>", "x</sCrIpT >"}) {
        SCOPED_TRACE(title);
        const ReportData data = sample_record(title);
        const std::string page = render_report_page(data);
        const json read = json::parse(data_element_text(page));
        EXPECT_EQ(read["top_tracks"][0]["title"], title);
        // Looks through the whole page, as this sequence is harmful wherever the parser meets it
        // inside a script element.
        EXPECT_EQ(page.find("<!--<script"), std::string::npos);
    }
}

TEST(RenderReportHtml, WritesTheDatedPageAndAnEqualLatestCopy) {
    test::TempDir tmp;
    // None of these nested folders exists yet, so the renderer has to create the whole chain.
    const fs::path dir = tmp / "db" / "deeper" / "reports";
    auto first = render_report_html(sample_record("Erster-Durchlauf"), dir);
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value(), dir / "mavelin-report-2024-03-01_19-05-09.html");

    // A second run in the same second replaces both files whole.
    auto second = render_report_html(sample_record("Zweiter-Durchlauf"), dir);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(second.value(), first.value());
    // The exact list also shows that no temporary file stays behind after two runs.
    EXPECT_EQ(names_in(dir),
              (std::vector<std::string>{"mavelin-report-2024-03-01_19-05-09.html", "mavelin-report-latest.html"}));
    const std::string dated = test::read_file(second.value());
    EXPECT_EQ(dated, test::read_file(dir / "mavelin-report-latest.html"));
    EXPECT_NE(dated.find("Zweiter-Durchlauf"), std::string::npos);
    EXPECT_EQ(dated.find("Erster-Durchlauf"), std::string::npos);

    ReportData unreadable = sample_record();
    // An unreadable date gives the stamp "report", hence the doubled word in the file name, and an
    // empty short date, which leaves the title ending after its dash.
    unreadable.generated_at = "kein Datum";
    auto fallback = render_report_html(std::move(unreadable), dir);
    ASSERT_TRUE(fallback.ok());
    EXPECT_EQ(fallback.value().filename(), "mavelin-report-report.html");
    EXPECT_NE(test::read_file(fallback.value()).find("<title>Mavelin Report — </title>"), std::string::npos);
}

TEST(RenderReportHtml, TakesAwayThePagesAKilledWriterLeftButNotOneBeingWritten) {
    test::TempDir tmp;
    const fs::path dir = tmp / "reports";
    fs::create_directories(dir);
    // A writer of a page killed half-way, as a crash or a power cut ends it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The replacement writes to a temporary file beside its target. SIGKILL runs no
        // destructor, so that file stays in the folder.
        FileReplacement page(dir / "mavelin-report-2024-02-01_08-00-00.html");
        (void)page.write(std::string(1 << 20, 'x'));
        (void)!::write(ready[1], "w", 1);
        // The child must not leave this block: it would go on running the test as a second process
        // and destroy the replacement.
        for (;;) ::pause();
    }
    char got = 0;
    // Blocks until the child has written its megabyte, so the kill cannot come before the
    // temporary file exists.
    ASSERT_EQ(::read(ready[0], &got, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Another program on the same folder (the console's report) is writing its page now.
    FileReplacement live(dir / "mavelin-report-2024-02-02_09-00-00.html");
    // A false value from error(), write() and commit() means success.
    ASSERT_FALSE(live.error());
    ASSERT_FALSE(live.write("<html>live</html>"));
    // Not a report's: the user's own file stays.
    test::write_file(dir / "notes.txt.tmp-17", "mine");
    const auto before = names_in(dir);
    // The dead writer's temporary, the live one's and the notes file.
    ASSERT_EQ(before.size(), 3u);
    // Sorted, the page of 2024-02-01 comes first and "notes" after "mavelin", which puts the live
    // temporary at index 1.
    const std::string live_temporary = before[1];
    ASSERT_TRUE(live_temporary.starts_with("mavelin-report-2024-02-02_09-00-00.html.tmp-")) << live_temporary;

    auto r = render_report_html(sample_record(), dir);
    ASSERT_TRUE(r.ok()) << r.error();
    // Against the earlier listing just the dead writer's file is gone; the live one and the user's
    // similarly named file remain.
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{live_temporary, "mavelin-report-2024-03-01_19-05-09.html",
                                                       "mavelin-report-latest.html", "notes.txt.tmp-17"}));
    // Committing after the cleanup proves that the live temporary was still usable, beyond its
    // name being listed.
    ASSERT_FALSE(live.commit());
    EXPECT_EQ(test::read_file(dir / "mavelin-report-2024-02-02_09-00-00.html"), "<html>live</html>");
}

TEST(RenderReportHtml, AFolderThatCannotBeMadeGivesTheSystemsTextAndWritesNothing) {
    test::TempDir tmp;
    // A regular file takes the place of the parent folder, so creating "inner" below it must fail.
    test::write_file(tmp / "reports", "a file where the folder should be");
    auto r = render_report_html(sample_record(), tmp / "reports" / "inner");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"reports"});
}

TEST(RenderReportHtml, AFailedLatestCopyStillAnswersTheDatedPage) {
    test::TempDir tmp;
    const fs::path dir = tmp / "reports";
    // A directory with something in it holds the latest copy's name, and a file cannot be renamed
    // over it.
    fs::create_directories(dir / "mavelin-report-latest.html" / "occupied");
    auto r = render_report_html(sample_record(), dir);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(fs::is_regular_file(r.value()));
    // The latest entry listed here is still that directory; the failed copy leaves no temporary
    // file of its own.
    EXPECT_EQ(names_in(dir),
              (std::vector<std::string>{"mavelin-report-2024-03-01_19-05-09.html", "mavelin-report-latest.html"}));
}
