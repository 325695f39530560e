// The colour a window paints before its page: the page's own background of the theme the
// settings hold, read here from the front end's style sheet so the two cannot drift apart.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "settings/settings_database.hpp"
#include "shell/window_background.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

using namespace mavelin;

namespace {

std::string read(const std::string& relative) {
    std::ifstream in(std::string(MAVELIN_SOURCE_DIR) + "/" + relative);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string six_digits(std::string hex) {
    if (hex.size() == 4) hex = {'#', hex[1], hex[1], hex[2], hex[2], hex[3], hex[3]};
    for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// "--bg" of each theme rule of the style sheet: exact names, name prefixes ("^=") and the
// rule that stands while no theme is set (key "").
struct SheetBackgrounds {
    std::map<std::string, std::string> exact, prefix;
    std::string plain;

    explicit SheetBackgrounds(const std::string& css) {
        const std::regex rule(R"((:root[^{]*)\{([^}]*)\})");
        const std::regex theme(R"(\[data-theme(\^?)='([^']+)'\])");
        const std::regex bg(R"(--bg:\s*(#[0-9a-fA-F]{3,6})\s*;)");
        for (auto it = std::sregex_iterator(css.begin(), css.end(), rule); it != std::sregex_iterator(); ++it) {
            const std::string selectors = (*it)[1], body = (*it)[2];
            std::smatch b;
            if (!std::regex_search(body, b, bg)) continue;
            std::smatch t;
            if (!std::regex_search(selectors, t, theme)) {
                plain = six_digits(b[1]);
                continue;
            }
            (t[1] == "^" ? prefix : exact)[t[2]] = six_digits(b[1]);
        }
    }
    std::string of(const std::string& id) const {
        if (auto e = exact.find(id); e != exact.end()) return e->second;
        for (const auto& [p, colour] : prefix)
            if (id.starts_with(p)) return colour;
        return plain;
    }
};

}  // namespace

TEST(WindowBackground, EveryThemePaintsThePagesOwnBackground) {
    const SheetBackgrounds sheet(read("frontend/src/app.css"));
    ASSERT_FALSE(sheet.exact.empty());
    const std::string themes = read("frontend/src/lib/settings/appearance.ts");
    const std::regex id(R"(\{ id: '([a-z-]+)', label:)");
    int seen = 0;
    for (auto it = std::sregex_iterator(themes.begin(), themes.end(), id); it != std::sregex_iterator(); ++it, ++seen) {
        const std::string theme = (*it)[1];
        EXPECT_EQ(std::string(shell::theme_background(theme)), sheet.of(theme)) << theme;
    }
    ASSERT_GT(seen, 0);
    // The front end's default theme stands for an unknown or missing name.
    EXPECT_EQ(shell::theme_background("no-such-theme"), shell::theme_background("tunecrest"));
}

TEST(WindowBackground, FollowsTheStoredThemeOnceTheSettingsAreOpen) {
    test::TestApp app;
    EXPECT_EQ(shell::window_background(app), shell::theme_background("tunecrest"));
    test::TempDir dir;
    auto settings = std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir.path()));
    ASSERT_TRUE(app.state().manage(settings));
    EXPECT_EQ(shell::window_background(app), shell::theme_background("tunecrest"));
    settings->set("appearance.v8.theme", "aqua");
    EXPECT_EQ(shell::window_background(app), "#cfe4f5");
}
