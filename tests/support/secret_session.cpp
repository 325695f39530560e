/*
 * Forks a child that sets up a private environment and starts a session bus, in which a shell
 * replaces itself with this same test program. An environment variable set in the child tells the
 * inner run which kind of session it is in. The parent waits for the child before returning, so
 * the temporary home outlives the session command. lock_keyring() is for the inner run and talks
 * to the service through libsecret.
 */
#include "support/secret_session.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "support/temp_dir.hpp"

namespace mavelin::test {

namespace {
constexpr const char* kSessionVar = "MAVELIN_TEST_SECRET_SESSION";
}  // namespace

bool in_secret_session(std::string_view kind) {
    const char* v = std::getenv(kSessionVar);
    // The null check comes first because a string_view cannot be compared with a null pointer.
    return v && kind == v;
}

bool in_any_secret_session() { return std::getenv(kSessionVar) != nullptr; }

int run_in_secret_session(std::string_view kind, const std::string& filter) {
    TempDir home;
    // Resolved here because inside the shell /proc/self/exe would name the shell.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const bool keyring = kind == kKeyringSession;
    // Without the unlock the keyring tries to prompt and every store fails.
    const std::string start =
        keyring ? "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90; " : "";
    // $0 is the argument after the script, here this program's path, so the path needs no quoting.
    // exec hands the shell's process to the tests, whose exit status then becomes the session's.
    const std::string script = start + "exec \"$0\" --gtest_filter=" + filter;
    // The session bus of the system would start a keyring on demand; without one, the bus
    // gets a configuration that knows no services at all.
    const std::string config = (home / "session.conf").string();
    write_file(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    const std::string config_arg = "--config-file=" + config;
    // setenv needs a terminated string, which a string_view does not promise.
    const std::string kind_text(kind);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.str().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home.str().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv(kSessionVar, kind_text.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        // execlp returns only on failure, which ends in the 127 below. When the 120 seconds run
        // out, timeout exits with 124.
        if (keyring)
            ::execlp("timeout", "timeout", "120", "dbus-run-session", "--", "sh", "-c", script.c_str(), self.c_str(),
                     static_cast<char*>(nullptr));
        else
            ::execlp("timeout", "timeout", "120", "dbus-run-session", config_arg.c_str(), "--", "sh", "-c",
                     script.c_str(), self.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal is reported the way shells do it: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void lock_keyring() {
    GError* error = nullptr;
    // Without this flag secret_service_get_collections would return null.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "no service");
    GList* collections = secret_service_get_collections(service);
    const gint locked = secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
    // A failed ASSERT_GT returns at once, so the message is copied and everything released before
    // it.
    const std::string message = error ? error->message : "";
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
    if (error) g_error_free(error);
    ASSERT_GT(locked, 0) << message;
}

}  // namespace mavelin::test
