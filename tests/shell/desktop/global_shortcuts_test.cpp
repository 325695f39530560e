// Global shortcuts: the shell's accelerator names become GTK's, a grab on the test's own
// X server turns a key press into the pressed call, letting go stops it, and a key that
// another client holds is refused.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include "core/error.hpp"
#include "shell/desktop/global_shortcuts.hpp"
#include "shell/desktop/own_x_display.hpp"
#include "support/user_locale.hpp"

using namespace mavelin;

TEST(GlobalShortcuts, AcceleratorsOfTheShellBecomeGtks) {
    struct Case {
        const char* shortcut;
        std::optional<std::string> gtk;
    } cases[] = {
        // The front end's defaults.
        {"MediaPlayPause", "XF86AudioPlay"},
        {"MediaStop", "XF86AudioStop"},
        {"MediaTrackNext", "XF86AudioNext"},
        {"MediaTrackPrevious", "XF86AudioPrev"},
        {"Alt+Up", "<Alt>Up"},
        {"Alt+Down", "<Alt>Down"},
        // Other forms a user may choose.
        {"CommandOrControl+Shift+K", "<Control><Shift>k"},
        {"ctrl + KeyK", "<Control>k"},
        {"Shift+Digit5", "<Shift>5"},
        {"Super+F12", "<Super>F12"},
        {"Alt+Alt+ArrowLeft", "<Alt>Left"},
        {"Space", "space"},
        // Refused.
        {"", std::nullopt},
        {"Alt+", std::nullopt},
        {"+Up", std::nullopt},
        {"Hyper+Up", std::nullopt},
        {"Alt+Banana", std::nullopt},
        {"Up+Alt", std::nullopt},
        {"F25", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop::gtk_accelerator(c.shortcut), c.gtk) << c.shortcut;
}

// Under a Turkish locale the C library keeps 'I' as it is when lower-casing.
TEST(GlobalShortcuts, KeysWithAnIBindUnderATurkishLocale) {
    test::UserLocale turkish("tr_TR");
    if (!turkish.available()) GTEST_SKIP() << "no Turkish locale can be built here";
    EXPECT_EQ(desktop::gtk_accelerator("Ctrl+Insert"), "<Control>Insert");
    EXPECT_EQ(desktop::gtk_accelerator("Alt+KeyI"), "<Alt>i");
    EXPECT_EQ(desktop::gtk_accelerator("SHIFT+I"), "<Shift>i");
}

TEST(GlobalShortcuts, AGrabOnTheXServerReportsThePressUntilReleased) {
    auto display = test::own_x_display();
    if (!display) GTEST_SKIP() << "no X server of our own (Xvfb missing?)";
    ASSERT_TRUE(desktop::GlobalShortcuts::supported());
    Display* x = XOpenDisplay(display->c_str());
    ASSERT_NE(x, nullptr);
    auto press = [x](std::initializer_list<KeySym> keys) {
        for (KeySym k : keys) XTestFakeKeyEvent(x, XKeysymToKeycode(x, k), True, CurrentTime);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
            XTestFakeKeyEvent(x, XKeysymToKeycode(x, *it), False, CurrentTime);
        XFlush(x);
    };

    std::vector<std::string> pressed;
    {
        desktop::GlobalShortcuts shortcuts([&](const std::string& s) { pressed.push_back(s); });
        shortcuts.register_shortcut("Alt+Up");
        shortcuts.register_shortcut("MediaPlayPause");
        EXPECT_THROW(shortcuts.register_shortcut("Alt+ArrowUp"), Error);  // the same key again
        EXPECT_THROW(shortcuts.register_shortcut("Alt+Banana"), Error);

        press({XK_Alt_L, XK_Up});
        EXPECT_TRUE(test::pump_until([&] { return !pressed.empty(); }, 60000));
        press({XK_Up});  // without the modifier: not ours
        press({XF86XK_AudioPlay});
        test::pump_until([&] { return pressed.size() >= 2; }, 60000);
        EXPECT_EQ(pressed, (std::vector<std::string>{"Alt+Up", "MediaPlayPause"}));

        shortcuts.unregister_all();
        press({XK_Alt_L, XK_Up});
        test::pump_until([] { return false; }, 300);
        EXPECT_EQ(pressed.size(), 2u);

        // Another client holds Ctrl+Shift+F9: our grab is refused with a text saying so.
        KeyCode f9 = XKeysymToKeycode(x, XK_F9);
        XGrabKey(x, f9, ControlMask | ShiftMask, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync);
        XSync(x, False);
        try {
            shortcuts.register_shortcut("Ctrl+Shift+F9");
            ADD_FAILURE() << "a key held by another client was grabbed";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Shortcut Ctrl+Shift+F9 could not be grabbed (another program holds it)");
        }
        XUngrabKey(x, f9, ControlMask | ShiftMask, DefaultRootWindow(x));
        XSync(x, False);
        shortcuts.register_shortcut("Ctrl+Shift+F9");
    }
    XCloseDisplay(x);
}
