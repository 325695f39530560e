#pragma once
// Tests against a real Secret Service: the outer test re-runs this test program on a private
// session bus (dbus-run-session) with HOME in a temporary folder, either with an unlocked
// gnome-keyring ("keyring") or with no secrets service at all ("none"); the inner tests
// skip unless they run inside such a session.
#include <string>
#include <string_view>

namespace mavelin::test {

// True inside a session of that kind.
bool in_secret_session(std::string_view kind);
// True inside any such session (an outer test then skips).
bool in_any_secret_session();
// Runs the tests matching `filter` in a session of `kind`; their exit status (90 when the
// keyring could not be started).
int run_in_secret_session(const std::string& kind, const std::string& filter);

}  // namespace mavelin::test
