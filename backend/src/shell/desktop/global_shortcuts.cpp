/*
 * Turns shortcut texts into GTK accelerators and holds the key grabs made from them. A shortcut is
 * split at its plus signs, looked up in two constant tables, checked by GTK's own parser and then
 * bound through keybinder. Each successful grab has a heap record that keybinder hands back on a
 * key press, which leads to the owner's callback with the text as registered. The records live
 * until unregister_all, which the destructor also runs.
 */
#include "shell/desktop/global_shortcuts.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/log.hpp"

namespace mavelin::desktop {

namespace {


// One table row. The lookups lower-case the input and compare it for equality, so a `shell` entry
// with a capital letter would never match.
struct Name {
    std::string_view shell;  // lower case
    std::string_view gtk;
};

constexpr std::array kModifiers = {
    Name{"alt", "<Alt>"},          Name{"option", "<Alt>"},        Name{"ctrl", "<Control>"},
    Name{"control", "<Control>"},  Name{"commandorcontrol", "<Control>"}, Name{"cmdorctrl", "<Control>"},
    Name{"shift", "<Shift>"},      Name{"super", "<Super>"},       Name{"meta", "<Super>"},
    Name{"command", "<Super>"},    Name{"cmd", "<Super>"},
};

constexpr std::array kKeys = {
    Name{"mediaplaypause", "XF86AudioPlay"},   Name{"mediastop", "XF86AudioStop"},
    Name{"mediatracknext", "XF86AudioNext"},   Name{"mediatrackprevious", "XF86AudioPrev"},
    Name{"audiovolumeup", "XF86AudioRaiseVolume"}, Name{"audiovolumedown", "XF86AudioLowerVolume"},
    Name{"audiovolumemute", "XF86AudioMute"},
    Name{"up", "Up"},           Name{"arrowup", "Up"},       Name{"down", "Down"},     Name{"arrowdown", "Down"},
    Name{"left", "Left"},       Name{"arrowleft", "Left"},   Name{"right", "Right"},   Name{"arrowright", "Right"},
    Name{"space", "space"},     Name{"enter", "Return"},     Name{"return", "Return"}, Name{"escape", "Escape"},
    Name{"esc", "Escape"},      Name{"tab", "Tab"},          Name{"backspace", "BackSpace"},
    Name{"delete", "Delete"},   Name{"insert", "Insert"},    Name{"home", "Home"},     Name{"end", "End"},
    Name{"pageup", "Page_Up"},  Name{"pagedown", "Page_Down"}, Name{"comma", "comma"}, Name{"period", "period"},
    Name{"minus", "minus"},     Name{"equal", "equal"},      Name{"slash", "slash"},   Name{"backslash", "backslash"},
    Name{"semicolon", "semicolon"}, Name{"quote", "apostrophe"}, Name{"backquote", "grave"},
    Name{"bracketleft", "bracketleft"}, Name{"bracketright", "bracketright"},
};

// Tries the table first, then the page's key codes, then single letters and digits, then function
// keys. Letters come back in lower case: "K" and "KeyK" both give "k".
std::optional<std::string> key_name(std::string_view part) {
    std::string l = ascii_lower(part);
    for (const auto& k : kKeys)
        if (k.shell == l) return std::string(k.gtk);
    // "KeyK" and "Digit5" as the page's key codes write them.
    if (l.size() == 4 && l.starts_with("key") && std::isalpha(static_cast<unsigned char>(l[3]))) l = l.substr(3);
    if (l.size() == 6 && l.starts_with("digit") && std::isdigit(static_cast<unsigned char>(l[5]))) l = l.substr(5);
    if (l.size() == 1 && std::isalnum(static_cast<unsigned char>(l[0]))) return l;
    // The length limit keeps the number to two digits, and a lone "f" has already returned as a
    // letter. "F12" gives n = 12 and "F12"; "F25" and "f1a" are refused.
    if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
        int n = 0;
        for (char c : l.substr(1)) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n >= 1 && n <= 24) return fmt::format("F{}", n);
    }
    return std::nullopt;
}

}  // namespace

// Every part before the last must be a modifier and the last must be a key, so "Ctrl + Shift +
// Digit5" gives "<Control><Shift>5", while "K+Ctrl" is refused at "K".
std::optional<std::string> gtk_accelerator(std::string_view shortcut) {
    std::string modifiers, key;
    std::size_t start = 0;
    // `<=` grants one more round after a trailing plus: "Ctrl+" leaves start at 5, the size, and
    // the empty part is refused. An empty shortcut ends the same way.
    while (start <= shortcut.size()) {
        std::size_t plus = shortcut.find('+', start);
        // A lone "+" key ("Ctrl++") is not a form the front end uses; refuse it.
        std::string_view part = shortcut.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.empty()) return std::nullopt;
        bool last = plus == std::string_view::npos;
        if (!last) {
            std::string l = ascii_lower(part);
            auto m = std::find_if(kModifiers.begin(), kModifiers.end(), [&](const Name& n) { return n.shell == l; });
            if (m == kModifiers.end()) return std::nullopt;
            // Aliases of one modifier are written once: "Ctrl+Control+K" gives "<Control>k".
            if (modifiers.find(m->gtk) == std::string::npos) modifiers += m->gtk;
            start = plus + 1;
            continue;
        }
        auto k = key_name(part);
        if (!k) return std::nullopt;
        key = *k;
        break;
    }
    if (key.empty()) return std::nullopt;
    return modifiers + key;
}

// Passed to keybinder as a raw pointer, so it must stay at its address until its key is unbound.
struct GlobalShortcuts::Binding {
    GlobalShortcuts* owner;
    std::string shortcut;     // as registered
    std::string accelerator;  // as grabbed
};

// keybinder is set up once per process. Without a supported display the flag stays false, so a
// later object tries again.
GlobalShortcuts::GlobalShortcuts(std::function<void(const std::string&)> pressed) : pressed_(std::move(pressed)) {
    static bool initialised = false;
    if (!initialised && supported()) {
        keybinder_init();
        initialised = true;
    }
}

GlobalShortcuts::~GlobalShortcuts() { unregister_all(); }

bool GlobalShortcuts::supported() { return keybinder_supported(); }

void GlobalShortcuts::register_shortcut(std::string_view shortcut) {
    auto accel = gtk_accelerator(shortcut);
    guint keyval = 0;
    GdkModifierType mods{};
    if (accel) gtk_accelerator_parse(accel->c_str(), &keyval, &mods);
    // The parser reports a text it can't read as key value 0.
    if (!accel || keyval == 0) throw Error(fmt::format("Unknown shortcut: {}", shortcut));
    // Compares translated texts, so "Ctrl+K" is refused after "Control+KeyK".
    if (std::any_of(bindings_.begin(), bindings_.end(), [&](const Binding* b) { return b->accelerator == *accel; }))
        throw Error(fmt::format("Shortcut {} is already registered", shortcut));
    // Comes after the checks above, so an unknown shortcut throws on every display.
    if (!supported()) {
        log::error("[Mavelin v9] Global shortcut {} not registered: key grabs need an X11 display", shortcut);
        return;
    }
    auto* b = new Binding{this, std::string(shortcut), *accel};
    auto handler = [](const char*, void* p) {
        auto* binding = static_cast<Binding*>(p);
        if (binding->owner->pressed_) binding->owner->pressed_(binding->shortcut);
    };
    // A refused grab is not yet in bindings_, so its record is freed here.
    if (!keybinder_bind(accel->c_str(), handler, b)) {
        delete b;
        throw Error(fmt::format("Shortcut {} could not be grabbed (another program holds it)", shortcut));
    }
    bindings_.push_back(b);
}

void GlobalShortcuts::unregister_all() noexcept {
    for (Binding* b : bindings_) {
        // Unbind before deleting: the call reads the record's accelerator, and a grab left behind
        // would point to freed memory.
        keybinder_unbind_all(b->accelerator.c_str());
        delete b;
    }
    bindings_.clear();
}

}  // namespace mavelin::desktop
