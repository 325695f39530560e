/*
 * Runs the folder picker's commands by name with JSON arguments and compares their answers and
 * exact error texts with real files in temporary folders. Listing and writing need the settings
 * state that a small fixture registers, while storage roots and revealing a file depend on
 * environment variables, which scoped guards point at the test's own values. For revealing, a fake
 * file manager serves a private D-Bus session bus on its own thread; the test waits until it is
 * ready, sends the command and then reads what was recorded under a mutex.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "library/file_browser.hpp"
#include "platform/folders.hpp"
#include "settings/db_dir.hpp"
#include "settings/settings_database.hpp"
#include "support/child_process.hpp"
#include "support/failing_listing.hpp"
#include "support/recording_program.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;
namespace fs = std::filesystem;

namespace {

// An app with the settings state the file commands are tested with. Members are destroyed in
// reverse order, so the app goes before the folder its database lies in.
struct Browser {
    test::TempDir dir;
    test::TestApp app;
    Browser() {
        app.state().manage(std::make_shared<settings::SettingsDatabase>(settings::SettingsDatabase::open(dir / "db")));
        // The same folder the database was opened in; the write test expects files in it to be
        // refused.
        app.state().manage(std::make_shared<settings::SharedDbDir>(settings::SharedDbDir{dir / "db"}));
    }
};

// Reduces full paths to their last component and keeps the order, so that the comparisons check
// the sorting too.
std::vector<std::string> names_of(const json& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(fs::path(p.get<std::string>()).filename().string());
    return out;
}

}  // namespace

TEST(FileBrowser, ListsFoldersAndWantedFilesInLowerCasedOrder) {
    Browser b;
    auto root = b.dir / "music";
    for (auto d : {"Beta", "alpha", "Gamma", ".git"}) fs::create_directories(root / d);
    for (auto f : {"Song.mp3", "Track.FLAC", "notes.txt", ".hidden.mp3", "b.mp3"}) test::write_file(root / f, "x");

    // The wanted extensions are given once with a dot in capitals and once bare: ".MP3" must match
    // Song.mp3, and "flac" must match Track.FLAC.
    auto r = test::invoke(b.app, "list_directory", json{{"path", root.string()}, {"extensions", {".MP3", "flac"}}});
    ASSERT_TRUE(r.ok) << r.text;
    auto v = r.value();
    EXPECT_EQ(v["path"], root.string());
    EXPECT_EQ(v["parent"], b.dir.str());
    // Plain byte order would put Beta and Gamma before alpha. The hidden .git is left out.
    EXPECT_EQ(names_of(v["dirs"]), (std::vector<std::string>{"alpha", "Beta", "Gamma"}));
    EXPECT_EQ(names_of(v["files"]), (std::vector<std::string>{"b.mp3", "Song.mp3", "Track.FLAC"}));

    // An empty list is not the same as none: it asks for no files at all, while the folders are
    // still listed.
    auto none = test::invoke(b.app, "list_directory", json{{"path", root.string()}, {"extensions", json::array()}});
    EXPECT_EQ(none.value()["files"], json::array());
    EXPECT_EQ(none.value()["dirs"].size(), 3u);
    // Without a list the accepted audio extensions apply.
    auto audio = test::invoke(b.app, "list_directory", json{{"path", root.string()}, {"extensions", nullptr}});
    EXPECT_EQ(names_of(audio.value()["files"]), (std::vector<std::string>{"b.mp3", "Song.mp3", "Track.FLAC"}));

    // The root has no folder above it, so the parent is null rather than "/" again.
    EXPECT_EQ(test::invoke(b.app, "list_directory", json{{"path", "/"}}).value()["parent"], nullptr);
    EXPECT_EQ(test::invoke(b.app, "list_directory", json{{"path", (root / "missing").string()}}).error(),
              "Ordner kann nicht gelesen werden: No such file or directory (os error 2)");
    // Permission bits do not keep root out, so this part can only be checked as another user.
    if (::geteuid() != 0) {
        fs::create_directory(root / "locked");
        fs::permissions(root / "locked", fs::perms::none);
        EXPECT_EQ(test::invoke(b.app, "list_directory", json{{"path", (root / "locked").string()}}).error(),
                  "Kein Zugriff auf diesen Ordner — bitte den Zugriff auf Audiodateien erlauben.");
        // Gives the rights back, since removing the tree recursively has to open this folder.
        fs::permissions(root / "locked", fs::perms::owner_all);
    }
}

// What the picker offers must open: a link whose target has gone (the library moved to
// another drive) and a pipe named like a song are left out; a link to a song is a song.
TEST(FileBrowser, OnlyEntriesThatCanBeOpenedAreListed) {
    Browser b;
    auto root = b.dir / "music";
    fs::create_directories(root / "Album");
    test::write_file(b.dir / "elsewhere.mp3", "x");
    fs::create_symlink(b.dir / "elsewhere.mp3", root / "linked.mp3");
    fs::create_symlink(b.dir / "gone.mp3", root / "dangling.mp3");
    fs::create_symlink(b.dir / "gone-folder", root / "Dangling folder");
    // Opening a pipe to read waits for a writer, so a listed one could hang whoever opens it.
    ASSERT_EQ(::mkfifo((root / "pipe.mp3").c_str(), 0644), 0);

    auto r = test::invoke(b.app, "list_directory", json{{"path", root.string()}, {"extensions", {"mp3"}}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(names_of(r.value()["dirs"]), (std::vector<std::string>{"Album"}));
    EXPECT_EQ(names_of(r.value()["files"]), (std::vector<std::string>{"linked.mp3"}));
}

// A share that drops or a stick pulled out while its folder is listed: the picker must
// not show the entries read so far, or none, as the whole folder.
TEST(FileBrowser, AListingThatBreaksOffIsAnErrorNotAShorterFolder) {
    Browser b;
    auto root = b.dir / "stick";
    fs::create_directories(root / "Album");
    for (auto f : {"a.mp3", "b.mp3", "c.mp3"}) test::write_file(root / f, "x");
    const std::optional<json> args = json{{"path", root.string()}, {"extensions", json::array({"mp3"})}};
    ASSERT_EQ(test::invoke(b.app, "list_directory", args).value()["files"].size(), 3u);

    // The folder holds four entries, Album and three songs: 0 fails before the first one, 3 after
    // some were already read.
    for (std::size_t entries : {0u, 3u}) {
        SCOPED_TRACE(entries);
        // The failure lasts as long as this object, one turn of the loop; the listing after the
        // loop is whole again.
        test::FailingListing broken(root, entries);
        EXPECT_EQ(test::invoke(b.app, "list_directory", args).error(),
                  "Ordner kann nicht gelesen werden: Input/output error (os error 5)");
    }
    EXPECT_EQ(test::invoke(b.app, "list_directory", args).value()["files"].size(), 3u);
}

TEST(FileBrowser, StorageRootsAreHomeTheFileSystemAndTheMediaFoldersThatExist) {
    test::TestApp app;
    {
        test::EnvGuard home("HOME", "/home/someone");
        auto roots = test::invoke(app, "list_storage_roots").value();
        ASSERT_GE(roots.size(), 2u);
        EXPECT_EQ(roots[0], json::parse(R"({"label":"Home","path":"/home/someone"})"));
        EXPECT_EQ(roots[1], json::parse(R"({"label":"Dateisystem","path":"/"})"));
    }
    {
        // Without HOME the home folder has to come from the user's password entry; only the label
        // is checked, as the path depends on the account.
        test::EnvGuard home("HOME", nullptr);
        auto roots = test::invoke(app, "list_storage_roots").value();
        ASSERT_GE(roots.size(), 2u);  // every account here has a password entry
        EXPECT_EQ(roots[0]["label"], "Home");
    }

    // Under a stand-in for "/": only the media folders that exist are offered, each by its path.
    test::TempDir sys;
    test::EnvGuard home("HOME", "/home/gast");
    // Calls the function itself, because the command takes no other root, and folds each entry
    // into "label=path" so that one comparison covers label, path and order.
    auto roots = [&] {
        std::vector<std::string> out;
        for (const auto& r : library::storage_roots(sys.str())) out.push_back(r.label + "=" + r.path);
        return out;
    };
    const std::string s = sys.str();
    EXPECT_EQ(roots(), (std::vector<std::string>{"Home=/home/gast", "Dateisystem=" + s}));
    fs::create_directories(sys.path() / "media");
    // A plain file called mnt exists but is no folder, so the next list holds media alone.
    std::ofstream(sys.path() / "mnt") << "a file, not a folder";
    EXPECT_EQ(roots(), (std::vector<std::string>{"Home=/home/gast", "Dateisystem=" + s, s + "/media=" + s + "/media"}));
    fs::remove(sys.path() / "mnt");
    fs::create_directories(sys.path() / "mnt");
    passwd* me = ::getpwuid(::getuid());
    ASSERT_TRUE(me && me->pw_name);
    // Removable disks are mounted under a folder named after the user; the name is copied here
    // because getpwuid returns storage that later calls may overwrite.
    const std::string own = s + "/run/media/" + me->pw_name;
    fs::create_directories(own);
    // Another user's folder beside it must not appear in the list below.
    fs::create_directories(sys.path() / "run" / "media" / "someone-else");
    EXPECT_EQ(roots(), (std::vector<std::string>{"Home=/home/gast", "Dateisystem=" + s, s + "/mnt=" + s + "/mnt",
                                                 s + "/media=" + s + "/media", own + "=" + own}));
}

TEST(FileBrowser, WriteTextFileOnlyWritesTheWebViewsOwnKinds) {
    Browser b;
    test::TempDir config;
    // Moves the configuration folder into a temporary one, so that the program's own folder there
    // can be tested without touching the real one.
    test::EnvGuard xdg("XDG_CONFIG_HOME", config.str().c_str());
    fs::create_directories(b.dir / "db");
    fs::create_directories(b.dir / "out");
    // A second way into the database folder: by its spelling a path through this link lies under
    // out, so only resolving the link shows where it leads.
    fs::create_directory_symlink(b.dir / "db", b.dir / "out" / "link");
    fs::create_directories(config.path() / platform::kAppId);

    auto write = [&](const std::string& path, const std::string& text = "#EXTM3U\n") {
        return test::invoke(b.app, "write_text_file", json{{"path", path}, {"contents", text}});
    };
    // The extension is accepted in capitals as well. The second write replaces the first;
    // appending would leave "firstsecond".
    auto list = (b.dir / "out" / "list.M3U").string();
    ASSERT_TRUE(write(list, "first").ok);
    ASSERT_TRUE(write(list, "second").ok);
    EXPECT_EQ(test::read_file(list), "second");
    EXPECT_TRUE(write((b.dir / "out" / "song.lrc").string()).ok);

    // One path that is not absolute, one with an extension that is not accepted and one with none;
    // the checks after it make sure that no file was created.
    for (const std::string& refused :
         {std::string("relative.m3u"), (b.dir / "out" / "run.sh").string(), (b.dir / "out" / "noext").string()}) {
        auto r = write(refused);
        EXPECT_EQ(r.error(), "Ungültiges Exportziel: „" + refused + "“ — bitte einen Ordner bzw. eine Datei auswählen.")
            << refused;
        EXPECT_FALSE(fs::exists(refused)) << refused;
    }
    // These names end in .txt, a kind that is otherwise accepted, so it is the place that gets
    // them refused: the database folder, the same folder through the link, and the configuration
    // folder.
    for (const std::string& own :
         {(b.dir / "db" / "db_path_override.txt").string(), (b.dir / "out" / "link" / "db_path_override.txt").string(),
          (config.path() / platform::kAppId / "notes.txt").string()}) {
        EXPECT_EQ(write(own).error(), "„" + own + "“ gehört zu den eigenen Dateien des Programms — dort wird nichts "
                                      "geschrieben.")
            << own;
        EXPECT_FALSE(fs::exists(own)) << own;
    }
    // This path passes both checks and fails only at the system: a missing parent folder is not
    // created.
    EXPECT_EQ(write((b.dir / "nowhere" / "a.txt").string()).error(), "No such file or directory (os error 2)");
}

// The system ends a path at a NUL byte: a name checked as "….txt" would open "…conf". Every
// command refuses such a path before its body runs.
TEST(FileBrowser, APathWithANulByteIsRefusedByEveryCommand) {
    using namespace std::string_literals;
    Browser b;
    fs::create_directories(b.dir / "out");
    const auto victim = b.dir / "out" / "victim.conf";
    test::write_file(victim, "kept\n");
    test::write_file(b.dir / "out" / "list.m3u", "a.mp3\n");
    // The s suffix on the paths below makes a std::string that keeps the NUL and what follows; as
    // a plain literal the text would end at the NUL and the case would test an ordinary path.
    struct Case {
        std::string command;
        json args;
    } cases[] = {
        {"write_text_file", {{"path", victim.string() + "\0.txt"s}, {"contents", "overwritten"}}},
        {"get_lyrics_from_lrc", {{"path", victim.string() + "\0.lrc"s}}},
        {"parse_playlist_file", {{"path", victim.string() + "\0.m3u"s}}},
        {"get_metadata", {{"path", victim.string() + "\0.mp3"s}}},
        {"list_directory", {{"path", (b.dir / "out").string() + "\0"s}}},
    };
    for (const auto& c : cases) {
        auto r = test::invoke(b.app, c.command, std::optional<json>(c.args));
        EXPECT_EQ(r.error(), "invalid args `path` for command `" + c.command + "`: a path must not hold a NUL byte")
            << c.command;
    }
    EXPECT_EQ(test::read_file(victim), "kept\n");
}

namespace {

// A session bus of the test's own, and on it a file manager that logs ShowItems.
struct FakeFileManager {
    // Declared first and so destroyed last: the bus outlives the thread that is connected to it.
    test::ChildProcess bus{{"dbus-daemon", "--session", "--nofork", "--print-address"}};
    std::string address;
    std::mutex mutex;
    std::vector<std::string> shown;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    // Set by the serving thread once it is ready; it stays false when the connection fails, which
    // the test asserts on.
    std::atomic<bool> owned{false};

    // The address must be read before the thread starts, since serve() connects to it. Waiting
    // here keeps a test from calling before the name has been requested.
    FakeFileManager() {
        address = bus.read_line().value_or("");
        thread = std::thread([this] { serve(); });
        test::wait_until([&] { return owned.load(); });
    }
    // The join waits for serve() to return, so the loop is told to quit first; loop and context
    // are released only when the thread no longer uses them.
    ~FakeFileManager() {
        g_main_loop_quit(loop);
        thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    void serve() {
        // GDBus delivers method calls in the context that was the thread's default at
        // registration. Pushing it first makes the loop below run the handler on this thread.
        g_main_context_push_thread_default(context);
        GError* err = nullptr;
        // A bus expects a greeting before anything else; the message bus flag makes GDBus send it
        // and so obtain a unique name.
        GDBusConnection* c = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &err);
        if (!c) {
            g_error_free(err);
            g_main_context_pop_thread_default(context);
            return;
        }
        static const char* xml =
            "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
            "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        // GDBus takes plain C function pointers, so the lambda captures nothing and gets the
        // object through the user data.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               GDBusMethodInvocation* inv, gpointer self) {
                auto* fm = static_cast<FakeFileManager*>(self);
                GVariantIter* it = nullptr;
                const gchar* startup = nullptr;
                // The iterator is allocated here and freed below; "&s" only borrows the text from
                // params, so push_back has to copy each URI.
                g_variant_get(params, "(as&s)", &it, &startup);
                const gchar* uri = nullptr;
                std::lock_guard lock(fm->mutex);
                while (g_variant_iter_loop(it, "&s", &uri)) fm->shown.push_back(uri);
                g_variant_iter_free(it);
                // ShowItems returns no values, but the caller still needs this empty reply to know
                // that the call succeeded.
                g_dbus_method_invocation_return_value(inv, nullptr);
            },
            nullptr, nullptr, {}};
        // The object is registered before the name is requested, so that whoever finds the name
        // also finds the method.
        g_dbus_connection_register_object(c, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        owned = true;
        g_main_loop_run(loop);
        g_dbus_node_info_unref(info);
        g_object_unref(c);
        g_main_context_pop_thread_default(context);
    }
    // Returns a copy made under the lock, as the handler may append from the other thread.
    std::vector<std::string> items() {
        std::lock_guard lock(mutex);
        return shown;
    }
};

}  // namespace

TEST(FileBrowser, RevealGoesToTheFileManagerElseToXdgOpen) {
    test::TestApp app;
    EXPECT_EQ(test::invoke(app, "show_in_explorer", json{{"path", "/tmp/a\"b.mp3"}}).error(), "Ungültiger Pfad.");
    {
        FakeFileManager fm;
        ASSERT_TRUE(fm.owned);
        test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", fm.address.c_str());
        // Need not exist; made absolute and normalised.
        auto r = test::invoke(app, "show_in_explorer", json{{"path", "/music/x/../Album/Song #1.flac"}});
        ASSERT_TRUE(r.ok) << r.text;
        // "x/.." is folded away, the blank becomes %20 and the # becomes %23, as a bare # would
        // start a fragment and cut the file name short.
        EXPECT_EQ(fm.items(), std::vector<std::string>{"file:///music/Album/Song%20%231.flac"});
    }
    {
        // A bus without a file manager: the folder goes to xdg-open as one argument.
        test::ChildProcess empty_bus({"dbus-daemon", "--session", "--nofork", "--print-address"});
        auto address = empty_bus.read_line().value_or("");
        test::RecordingProgram xdg("xdg-open");
        test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", address.c_str());
        // PATH holds the recorder's folder alone, so no installed xdg-open can be started.
        test::EnvGuard path("PATH", xdg.folder_str().c_str());
        ASSERT_TRUE(test::invoke(app, "show_in_explorer", json{{"path", "/music/A; rm -rf x/b.mp3"}}).ok);
        // The folder of b.mp3 arrives whole; a shell would have split it at the blanks and run
        // what follows the semicolon.
        EXPECT_EQ(xdg.recorded(), "1\n/music/A; rm -rf x\n");
    }
    // With neither a bus nor a program to be found, both ways fail. Only the start of the message
    // is compared, since the reason after it can vary.
    test::EnvGuard bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    test::EnvGuard path("PATH", "/nonexistent");
    auto r = test::invoke(app, "show_in_explorer", json{{"path", "/music/b.mp3"}});
    EXPECT_EQ(r.error().rfind("Failed to open Explorer: ", 0), 0u) << r.error();
}
