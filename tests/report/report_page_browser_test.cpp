// The written page in a real browser: headless chromium through the front end's
// playwright-core, driven by frontend/tests/browser/report_page.mjs.
#include <gtest/gtest.h>

#include "report/report_renderer.hpp"
#include "support/child_process.hpp"
#include "support/report_page_records.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;

// Each record gets a folder of its own, because render_report_html also writes
// mavelin-report-latest.html beside the dated page, and a later record would replace an earlier
// one's copy.
TEST(ReportPageInABrowser, DrawsFromItsOwnDataAndShowsEveryTextAsTyped) {
    test::TempDir tmp;
    auto full = report::render_report_html(test::full_report_record(), tmp / "full");
    auto empty = report::render_report_html(test::empty_report_record(), tmp / "empty");
    auto single = report::render_report_html(test::single_play_report_record(), tmp / "single");
    ASSERT_TRUE(full.ok()) << full.error();
    ASSERT_TRUE(empty.ok()) << empty.error();
    ASSERT_TRUE(single.ok()) << single.error();

    // HOME points into the temporary folder, so what node or the browser keeps under the home
    // directory lands there.
    test::ChildProcess node({"node", MAVELIN_SOURCE_DIR "/frontend/tests/browser/report_page.mjs", full.value().string(),
                             empty.value().string(), single.value().string()},
                            {{"HOME", tmp.str()}});
    // An empty status means no exit code came within the wait, so it is checked before being
    // dereferenced.
    auto status = node.wait(120000);
    ASSERT_TRUE(status) << "the browser did not finish";
    EXPECT_EQ(*status, 0) << node.out() << node.err();
}
