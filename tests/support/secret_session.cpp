#include "support/secret_session.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace mavelin::test {

namespace {
constexpr const char* kSessionVar = "MAVELIN_TEST_SECRET_SESSION";

bool in_secret_session_impl(std::string_view kind) {
    const char* v = std::getenv(kSessionVar);
    return v && kind == v;
}

}  // namespace

// Re-runs this test program on a private bus; returns its exit status.
int run_in_secret_session(const std::string& kind, const std::string& filter) {
    test::TempDir home;
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string start = kind == "keyring"
                            ? "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90; "
                            : "";
    std::string script = start + "exec \"$0\" --gtest_filter=" + filter;
    // The session bus of the system would start a keyring on demand; without one, the bus
    // gets a configuration that knows no services at all.
    std::string config = (home / "session.conf").string();
    test::write_file(config, R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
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
    std::string config_arg = "--config-file=" + config;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("HOME", home.str().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", home.str().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        ::setenv(kSessionVar, kind.c_str(), 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        if (kind == "keyring")
            ::execlp("timeout", "timeout", "120", "dbus-run-session", "--", "sh", "-c", script.c_str(), self.c_str(),
                     static_cast<char*>(nullptr));
        else
            ::execlp("timeout", "timeout", "120", "dbus-run-session", config_arg.c_str(), "--", "sh", "-c",
                     script.c_str(), self.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}


bool in_secret_session(std::string_view kind) { return in_secret_session_impl(kind); }
bool in_any_secret_session() { return std::getenv(kSessionVar) != nullptr; }

}  // namespace mavelin::test
