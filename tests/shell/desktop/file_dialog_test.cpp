// The native file dialogs, built but not run: what the page asks for becomes the right
// chooser with filters that match in any case, and the web view's profile folder is out
// of reach as a start folder and as an answer.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/error.hpp"
#include "shell/desktop/file_dialog.hpp"
#include "shell/desktop/own_x_display.hpp"
#include "support/temp_dir.hpp"
#include "support/user_locale.hpp"

using namespace mavelin;
using test::write_file;
namespace fs = std::filesystem;

namespace {

bool filter_takes(GtkFileFilter* filter, const char* name) {
    GtkFileFilterInfo info{};
    info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_FILENAME);
    std::string path = std::string("/music/") + name;
    info.filename = path.c_str();
    info.display_name = name;
    return gtk_file_filter_filter(filter, &info);
}

struct ProfileScope {
    test::TempDir dir;
    test::EnvGuard config{"XDG_CONFIG_HOME", (dir / "config").c_str()};
    test::EnvGuard data{"XDG_DATA_HOME", (dir / "data").c_str()};
    test::EnvGuard cache{"XDG_CACHE_HOME", (dir / "cache").c_str()};
    fs::path profile = dir / "data" / "com.mavelin.v9" / "EBWebView" / "Default";
    fs::path music = dir / "Music";
    ProfileScope() {
        fs::create_directories(profile);
        fs::create_directories(music);
    }
};

}  // namespace

TEST(FileDialog, RequestsAsThePageSendsThem) {
    auto open = desktop::dialog_request(
        false, json{{"multiple", true},
                    {"title", "Dateien hinzufügen"},
                    {"filters", {{{"name", "Audio"}, {"extensions", {"mp3", ".flac"}}}}}});
    EXPECT_FALSE(open.save);
    EXPECT_TRUE(open.multiple);
    EXPECT_FALSE(open.directory);
    EXPECT_EQ(open.title, "Dateien hinzufügen");
    ASSERT_EQ(open.filters.size(), 1u);
    EXPECT_EQ(open.filters[0].extensions, (std::vector<std::string>{"mp3", "flac"}));

    auto save = desktop::dialog_request(true, json{{"defaultPath", "Mix.m3u"}, {"multiple", true}});
    EXPECT_TRUE(save.save);
    EXPECT_FALSE(save.multiple);  // a save dialog answers one path
    EXPECT_EQ(save.default_path, "Mix.m3u");
    EXPECT_FALSE(desktop::dialog_request(false, json(nullptr)).default_path);

    for (const json& bad : {json::array(), json{{"multiple", "yes"}}, json{{"filters", "Audio"}},
                            json{{"filters", {{{"name", "Audio"}}}}},
                            json{{"filters", {{{"name", "Audio"}, {"extensions", {"mp3", 3}}}}}},
                            json{{"filters", {{{"name", "Audio"}, {"extensions", {"*/x"}}}}}}})
        EXPECT_THROW(desktop::dialog_request(false, bad), Error) << bad.dump();

    EXPECT_EQ(desktop::extension_pattern("mp3"), "*.[mM][pP]3");
    EXPECT_EQ(desktop::extension_pattern("*"), "*");
}

// A Turkish user's locale has no single-byte capital for 'i': the filter must still show
// "Song.AIFF" and "Library.SQLITE".
TEST(FileDialog, FiltersMatchCapitalIUnderATurkishLocale) {
    test::UserLocale turkish("tr_TR");
    if (!turkish.available()) GTEST_SKIP() << "no Turkish locale can be built here";
    EXPECT_EQ(desktop::extension_pattern("aiff"), "*.[aA][iI][fF][fF]");
    EXPECT_EQ(desktop::extension_pattern("SQLITE"), "*.[sS][qQ][lL][iI][tT][eE]");
}

TEST(FileDialog, ChoosersWithTheirActionAndFilters) {
    if (!test::own_x_display()) GTEST_SKIP() << "no X server of our own (Xvfb missing?)";
    ProfileScope s;
    auto scope = app_config::file_scope();
    struct Case {
        bool save;
        json args;
        GtkFileChooserAction action;
        bool multiple;
    } cases[] = {
        {false, json::object(), GTK_FILE_CHOOSER_ACTION_OPEN, false},
        {false, json{{"multiple", true}}, GTK_FILE_CHOOSER_ACTION_OPEN, true},
        {false, json{{"directory", true}, {"multiple", true}}, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false},
        {true, json::object(), GTK_FILE_CHOOSER_ACTION_SAVE, false},
    };
    for (const auto& c : cases) {
        GtkFileChooserNative* native =
            desktop::build_file_chooser(desktop::dialog_request(c.save, c.args), nullptr, scope);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), c.action) << c.args.dump();
        EXPECT_EQ(gtk_file_chooser_get_select_multiple(chooser), c.multiple) << c.args.dump();
        EXPECT_TRUE(gtk_native_dialog_get_modal(GTK_NATIVE_DIALOG(native)));
        g_object_unref(native);
    }

    GtkFileChooserNative* native = desktop::build_file_chooser(
        desktop::dialog_request(false, json{{"filters",
                                             {{{"name", "Audio"}, {"extensions", {"mp3", "flac"}}},
                                              {{"name", "Alle Dateien"}, {"extensions", {"*"}}}}}}),
        nullptr, scope);
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(native));
    ASSERT_EQ(g_slist_length(filters), 2u);
    auto* audio = GTK_FILE_FILTER(filters->data);
    auto* all = GTK_FILE_FILTER(filters->next->data);
    EXPECT_STREQ(gtk_file_filter_get_name(audio), "Audio");
    EXPECT_STREQ(gtk_file_filter_get_name(all), "Alle Dateien");
    for (const char* name : {"song.mp3", "Song.MP3", "a.Flac"}) EXPECT_TRUE(filter_takes(audio, name)) << name;
    for (const char* name : {"cover.jpg", "mp3", "song.mp3.txt"}) EXPECT_FALSE(filter_takes(audio, name)) << name;
    EXPECT_TRUE(filter_takes(all, "cover.jpg"));
    g_slist_free(filters);
    g_object_unref(native);
}

TEST(FileDialog, TheWebViewProfileIsOutOfReach) {
    ProfileScope s;
    auto scope = app_config::file_scope();
    auto start = [&](bool save, const fs::path& p) {
        auto at = desktop::dialog_start(desktop::dialog_request(save, json{{"defaultPath", p.string()}}), scope);
        return json{{"folder", at.folder ? json(*at.folder) : json()},
                    {"file", at.file ? json(*at.file) : json()},
                    {"name", at.name ? json(*at.name) : json()}};
    };
    auto expect = [](json folder, json file, json name) {
        return json{{"folder", folder}, {"file", file}, {"name", name}};
    };
    const std::string music = s.music.string();
    write_file(s.music / "a.mp3", "x");
    write_file(s.profile / "Cookies", "x");
    EXPECT_EQ(start(false, s.music), expect(music, nullptr, nullptr));
    EXPECT_EQ(start(false, s.music / "a.mp3"), expect(nullptr, (s.music / "a.mp3").string(), nullptr));
    EXPECT_EQ(start(false, s.music / "gone.mp3"), expect(music, nullptr, nullptr));
    EXPECT_EQ(start(true, s.music / "Mix.m3u"), expect(music, nullptr, "Mix.m3u"));
    EXPECT_EQ(start(true, "Mix.m3u"), expect(nullptr, nullptr, "Mix.m3u"));
    // Into the profile nothing leads: not as a folder, a file, or the folder of a save.
    EXPECT_EQ(start(false, s.profile), expect(nullptr, nullptr, nullptr));
    EXPECT_EQ(start(false, s.profile / "Cookies"), expect(nullptr, nullptr, nullptr));
    EXPECT_EQ(start(true, s.profile / "Mix.m3u"), expect(nullptr, nullptr, "Mix.m3u"));

    auto open_many = desktop::dialog_request(false, json{{"multiple", true}});
    auto open_one = desktop::dialog_request(false, json::object());
    const std::string song = (s.music / "a.mp3").string();
    EXPECT_EQ(desktop::dialog_answer(open_many, {song}, scope), json::array({song}));
    EXPECT_EQ(desktop::dialog_answer(open_one, {song}, scope), json(song));
    EXPECT_EQ(desktop::dialog_answer(open_one, {}, scope), json(nullptr));
    // Reached through "..", the profile is still the profile.
    const std::string sneaky = (s.music / ".." / "data" / "com.mavelin.v9" / "EBWebView" / "Default").string();
    for (const std::string& p : {s.profile.string(), sneaky})
        EXPECT_THROW(desktop::dialog_answer(open_many, {song, p}, scope), Error) << p;
    // The page shows the refusal, translated from the German as every back-end text.
    try {
        desktop::dialog_answer(open_one, {s.profile.string()}, scope);
        ADD_FAILURE() << "a profile folder was answered";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Der gewählte Pfad liegt in einem geschützten Ordner: " + s.profile.string());
    }
}

// GTK's save dialog hands back the name as typed; the exports then refused "Sommer" as no
// playlist or lyrics file. Like the save dialogs of other systems, the answer carries the
// extension of the filter chosen, also where that names a file already (which the running
// dialog asks about, below).
TEST(FileDialog, ASavedNameGetsTheExtensionOfItsFilter) {
    test::TempDir dir;
    write_file(dir / "Taken.m3u", "#EXTM3U\n");
    const auto playlists = desktop::dialog_request(
        true, json{{"filters",
                    {{{"name", "M3U Playlist"}, {"extensions", {"m3u", "m3u8"}}},
                     {{"name", "PLS Playlist"}, {"extensions", {"pls"}}}}}});
    const auto anything = desktop::dialog_request(
        true, json{{"filters", {{{"name", "Alle Dateien"}, {"extensions", {"*"}}}}}});
    const auto unfiltered = desktop::dialog_request(true, json::object());
    struct Case {
        const desktop::DialogRequest* request;
        std::string typed;
        std::optional<std::size_t> chosen;
        std::string want;
    };
    const std::string d = dir.str() + "/";
    const Case cases[] = {
        {&playlists, "Sommer", 0, "Sommer.m3u"},
        {&playlists, "Sommer", 1, "Sommer.pls"},
        {&playlists, "Sommer", std::nullopt, "Sommer.m3u"},
        {&playlists, "Sommer 2.0", 1, "Sommer 2.0.pls"},
        {&playlists, "Mix.M3U8", 1, "Mix.M3U8"},
        {&playlists, "Mix.pls", 0, "Mix.pls"},
        {&playlists, "Taken", 0, "Taken.m3u"},
        {&anything, "notes", 0, "notes"},
        {&unfiltered, "notes", std::nullopt, "notes"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(desktop::completed_save_path(*c.request, d + c.typed, c.chosen), d + c.want) << c.typed;
}

namespace {

// The shown window of a type (the chooser GTK runs without a portal, or a question).
GtkWindow* shown_window(GType type) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next)
        if (G_TYPE_CHECK_INSTANCE_TYPE(it->data, type) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
            found = GTK_WINDOW(it->data);
    g_list_free(all);
    return found;
}

}  // namespace

// "Taken" typed while "Taken.m3u" exists: the chooser asked nothing, since "Taken" is free,
// so the answer waits for the user to agree to replace "Taken.m3u"; declined, nothing is
// answered and the chooser is to come back. A free completed name is answered at once.
TEST(FileDialog, ACompletedNameOfAnExistingFileIsAskedAbout) {
    if (!test::own_x_display()) GTEST_SKIP() << "no X server of our own (Xvfb missing?)";
    test::TempDir dir;
    write_file(dir / "Taken.m3u", "#EXTM3U\n");
    const auto request = desktop::dialog_request(
        true, json{{"filters", {{{"name", "M3U Playlist"}, {"extensions", {"m3u", "m3u8"}}}}}});
    auto question = [] { return shown_window(GTK_TYPE_MESSAGE_DIALOG); };
    struct Case {
        std::string typed;
        std::optional<GtkResponseType> reply;  // to the question; none: no question expected
        std::optional<std::string> answer;     // nullopt: declined, back to the chooser
    } cases[] = {
        {"Sommer", std::nullopt, "Sommer.m3u"},
        {"Taken.m3u", std::nullopt, "Taken.m3u"},  // the chooser asked about this one itself
        {"Taken", GTK_RESPONSE_ACCEPT, "Taken.m3u"},
        {"Taken", GTK_RESPONSE_CANCEL, std::nullopt},
        {"Taken", GTK_RESPONSE_DELETE_EVENT, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed + (c.reply ? " answered " + std::to_string(*c.reply) : ""));
        std::optional<std::string> answered;
        bool declined = false;
        desktop::settle_save_path(
            request, (dir / c.typed).string(), 0, nullptr, [&](const std::string& p) { answered = p; },
            [&] { declined = true; });
        if (c.reply) {
            EXPECT_FALSE(answered || declined) << "settled without asking";
            ASSERT_TRUE(test::pump_until([&] { return question() != nullptr; }, 10000));
            gchar* text = nullptr;
            g_object_get(question(), "text", &text, nullptr);
            EXPECT_NE(std::string(text ? text : "").find("Taken.m3u"), std::string::npos) << (text ? text : "");
            g_free(text);
            gtk_dialog_response(GTK_DIALOG(question()), *c.reply);
            ASSERT_TRUE(test::pump_until([&] { return answered || declined; }, 10000));
            EXPECT_EQ(question(), nullptr);
        }
        if (c.answer) {
            EXPECT_EQ(answered, (dir / *c.answer).string());
            EXPECT_FALSE(declined);
        } else {
            EXPECT_TRUE(declined);
            EXPECT_FALSE(answered);
        }
    }
}
