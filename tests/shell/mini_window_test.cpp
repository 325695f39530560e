// Mini mode in the real window under Xvfb: the window shrinks to 320 × 80 and every control
// of the mini player lies inside it and works; its expand button brings the full player back.
#include <gtest/gtest.h>

#include <string>

#include "core/json.hpp"
#include "settings/settings_database.hpp"
#include "shell/webdriver_session.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;

TEST(MiniWindow, EveryControlLiesInsideThe320By80WindowAndExpandReturns) {
    if (!test::WebDriverSession::tools_present()) GTEST_SKIP() << "Xvfb, WebKitWebDriver or D-Bus is not installed";
    test::TempDir dir;
    // The first-run notice has been seen: it would come whenever the page's first calls are
    // answered, and cover the mini player if that is after the switch.
    settings::SettingsDatabase::open(dir / "db").set("firstrun.acknowledged", "true");
    test::WebDriverSession d(dir);
    ASSERT_TRUE(d.ok()) << d.driver_errors();
    ASSERT_TRUE(d.wait_for_page());

    ASSERT_TRUE(d.page_until("const b = document.querySelector('.player-window button[aria-label=\"Mini-Modus\"]');"
                             "if (!b) return false; b.click(); return true;"))
        << d.execute_sync("return document.body.innerText.slice(0, 300)").dump();
    ASSERT_TRUE(d.page_until("return !!document.querySelector('[data-testid=mini-player]')"
                             " && innerWidth === 320 && innerHeight === 80"))
        << d.execute_sync("return [innerWidth, innerHeight]").dump();

    // Each button's box within the window, and the one at its centre is the button itself
    // (not covered, not clipped by the frame).
    const json outside = d.execute_sync(
        "return [...document.querySelectorAll('[data-testid=mini-player] button')].flatMap((b) => {"
        "  const r = b.getBoundingClientRect();"
        "  const inside = r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight;"
        "  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
        "  return inside && hit && b.contains(hit) ? [] :"
        "    [`${b.getAttribute('aria-label')} at ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`];"
        "})");
    ASSERT_TRUE(outside.is_array()) << outside.dump();
    EXPECT_TRUE(outside.empty()) << outside.dump();
    EXPECT_EQ(d.execute_sync("return document.querySelectorAll('[data-testid=mini-player] button').length"), 5);

    // "Vergrößern" leaves mini mode: the full player is back in a window larger than the mini one.
    d.execute_sync("document.querySelector('[data-testid=mini-player] button[aria-label=\"Vergrößern\"]').click()");
    EXPECT_TRUE(d.page_until("return !document.querySelector('[data-testid=mini-player]')"
                             " && !!document.querySelector('.player-window') && innerWidth > 320 && innerHeight > 80"))
        << d.execute_sync("return [innerWidth, innerHeight]").dump();
}
