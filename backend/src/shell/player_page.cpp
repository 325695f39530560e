/*
 * Keeps socket counts, the player role and the open play sessions of the pages under one mutex, so
 * each decision sees all three in step. A claim succeeds only for a page with a counted socket,
 * and closing the last one clears both role and sessions, so the player always has an entry in
 * `sockets_`. Session writes are then judged against the role, and the starts noted there let a
 * former player still end its own plays.
 */
#include "shell/player_page.hpp"

#include <algorithm>
#include <iterator>

namespace mavelin::shell {

namespace {
constexpr std::size_t kOpenPerPage = 4;
}

bool is_play_session_write(std::string_view command) noexcept {
    return command == "record_play_start_full" || command == "record_play_end" || command == "record_playback_event";
}

bool is_page_name(std::string_view page) noexcept {
    if (page.empty() || page.size() > 64) return false;
    return std::all_of(page.begin(), page.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

void PlayerPage::page_opened(std::string_view page) {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(page);
    if (it == sockets_.end())
        sockets_.emplace(std::string(page), 1);
    else
        ++it->second;
}

bool PlayerPage::page_closed(std::string_view page) {
    std::lock_guard lock(mutex_);
    auto it = sockets_.find(page);
    if (it == sockets_.end()) return false;
    // A reconnect counts 2 before the old socket's close brings it to 1, so the page keeps its
    // role and sessions.
    if (--it->second > 0) return false;
    sockets_.erase(it);
    if (auto o = open_.find(page); o != open_.end()) open_.erase(o);
    if (player_ && *player_ == page) {
        player_.reset();
        return true;
    }
    return false;
}

PlayerPage::Claim PlayerPage::claim(std::string_view page, bool take) {
    std::lock_guard lock(mutex_);
    Claim c;
    if (!sockets_.contains(page)) {
        c.player = player_;
        return c;
    }
    if (!player_ || *player_ == page || take) {
        // Compared before `player_` is overwritten; a repeated claim by the holder is granted with
        // `changed` false.
        c.changed = !player_ || *player_ != page;
        player_ = std::string(page);
        c.granted = true;
    }
    c.player = player_;
    return c;
}

std::optional<std::string> PlayerPage::player() const {
    std::lock_guard lock(mutex_);
    return player_;
}

std::string PlayerPage::session_path(const json& args) {
    return args.is_object() && args.contains("path") && args["path"].is_string() ? args["path"].get<std::string>()
                                                                                 : std::string();
}

bool PlayerPage::admit_session_write(std::string_view page, std::string_view command, const json& args,
                                     bool* noted_start) {
    if (noted_start) *noted_start = false;
    if (page.empty() || !is_play_session_write(command)) return true;
    const std::string path = session_path(args);
    std::lock_guard lock(mutex_);
    const bool is_player = player_ && *player_ == page;
    auto open = open_.find(page);
    // Tested before the role, so a page that lost it can still end its play. An end that matches
    // no noted path falls through to the role check.
    if (command == "record_play_end" && open != open_.end()) {
        auto& paths = open->second;
        if (auto at = std::find(paths.rbegin(), paths.rend(), path); at != paths.rend()) {
            // `at.base()` points one past the match, hence the `next`: with paths a, b, a, ending
            // a removes the last one and leaves a, b.
            paths.erase(std::next(at).base());
            if (paths.empty()) open_.erase(open);
            return true;
        }
    }
    // With no player at all the write is admitted, but a start is not noted.
    if (player_ && !is_player) return false;
    if (is_player && command == "record_play_start_full") {
        auto& paths = open_[std::string(page)];
        // A play handed to another page is never ended here: only the newest few are kept.
        if (paths.size() >= kOpenPerPage) paths.erase(paths.begin());
        paths.push_back(path);
        if (noted_start) *noted_start = true;
    }
    return true;
}

void PlayerPage::start_refused(std::string_view page, std::string_view path) {
    std::lock_guard lock(mutex_);
    auto open = open_.find(page);
    if (open == open_.end()) return;
    auto& paths = open->second;
    // The same path may be noted twice; only its newest entry goes.
    if (auto at = std::find(paths.rbegin(), paths.rend(), path); at != paths.rend()) paths.erase(std::next(at).base());
    if (paths.empty()) open_.erase(open);
}

}  // namespace mavelin::shell
