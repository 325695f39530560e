#pragma once
// Carries the web view's stored values (local storage and IndexedDB) over from the previous
// application identifier's profile into this one's, once, before any web view exists.
//
// Layout below the local application-data folder (platform::local_base()):
//   <identifier>/EBWebView/Default/{Local Storage, IndexedDB}
// The desktop layer points the web view's local-storage and IndexedDB folders at
// webview_profile_dir(), so these names are the profile on every platform.
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace mavelin {

inline constexpr std::string_view kWebViewFolder = "EBWebView";
inline constexpr std::string_view kWebViewProfile = "Default";
inline constexpr std::string_view kLocalStorageFolder = "Local Storage";
inline constexpr std::string_view kIndexedDbFolder = "IndexedDB";
inline constexpr std::string_view kProfileMigratedMarker = ".profile-migrated";

// <local>/<current identifier>/EBWebView/Default.
std::filesystem::path webview_profile_dir(const std::filesystem::path& local_app_data);

// A copy's share of the web view profile while its web view may use it: a flock on the web
// view folder, shared while the copy runs and exclusive while it carries over. A later start
// carries over before it learns whether a copy of ours runs, and must not move folders in
// beneath that copy's web view. Close-on-exec: a restart takes it again.
class WebViewProfileHold {
public:
    WebViewProfileHold() noexcept = default;
    explicit WebViewProfileHold(int fd) noexcept : fd_(fd) {}
    WebViewProfileHold(WebViewProfileHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    WebViewProfileHold& operator=(WebViewProfileHold&& other) noexcept;
    ~WebViewProfileHold();
    int fd() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// True when the profile was carried over by this call, false when there was nothing to
// do (no previous profile, or the marker says it was done), or the error text. A previous
// version still running (a lock held on one of its profile files) or another copy of ours on
// the profile is an error that changes nothing; a carry-over under way in another copy is
// waited for. Whenever it got as far as the profile's lock, `hold` (when given) keeps it shared
// for the caller's run. Runs on the main thread before any web view of ours exists.
Result<bool> migrate_webview_profile(const std::filesystem::path& local_app_data, WebViewProfileHold* hold = nullptr);

// Copies `from` into `to` (created with its parents), sub-folders recursively (a link to a
// folder counts as one, except a link back to a folder being copied), files replacing files
// of the same name; each copied file is the user's alone to read and write. The error is
// the system's text; a failed file copy is "<source entry path>: <error>".
Result<void> copy_dir_recursive(const std::filesystem::path& from, const std::filesystem::path& to);

// The start-up step: runs the carry-over for the user's local application-data folder and
// prints its outcome ("[Mavelin v9] WebView profile ..."); silent when there is nothing to
// do or no such folder. Never fails. The result is kept for the program's run.
[[nodiscard]] WebViewProfileHold carry_over_webview_profile() noexcept;

}  // namespace mavelin
