#pragma once
// Tests against a real Secret Service: the outer test re-runs its own program on a private
// session bus (dbus-run-session) with HOME in a temporary folder, either with an unlocked
// gnome-keyring or with a bus that knows no services at all; the inner tests skip unless
// they run inside such a session.
#include <string>
#include <string_view>

namespace mavelin::test {

// "keyring" for an unlocked gnome-keyring, "none" for a bus without a secrets service.
inline constexpr std::string_view kKeyringSession = "keyring";
inline constexpr std::string_view kNoSecretsSession = "none";

// This program runs inside a session of that kind.
bool in_secret_session(std::string_view kind);
// This program runs inside any such session (an outer test then has nothing to do).
bool in_any_secret_session();
// Re-runs this test program with `--gtest_filter=<filter>` in a session of that kind and
// returns its exit status (90: the keyring would not start; at most two minutes).
int run_in_secret_session(std::string_view kind, const std::string& filter);
// Inside the keyring session: locks every collection, as a keyring is before its login or
// after a screen lock. The session has no prompter, so every unlock is refused from then on.
void lock_keyring();

}  // namespace mavelin::test
