#pragma once
// Which of the loopback bridge's pages is the player. Every page of a browser runs its own
// copy of the front end; left alone, each would play and record the same track. One page
// at a time holds the role; the others follow it. A page holds the role only while its
// event socket is open, so a closed tab or a reload frees it.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mavelin::shell {

// The commands that write a play session (its start, its end, the events within it).
bool is_play_session_write(std::string_view command) noexcept;

// A page's name as it may be given: 1..64 letters, digits and '-'; anything else is no name.
bool is_page_name(std::string_view page) noexcept;

class PlayerPage {
public:
    // A page's event socket opened or closed; a page may hold more than one for a moment
    // (a reconnect before the old socket is noticed gone). Returns true when the player
    // thereby left (its last socket closed).
    void page_opened(std::string_view page);
    bool page_closed(std::string_view page);

    struct Claim {
        bool granted = false;
        bool changed = false;        // the role moved to `page` with this claim
        std::optional<std::string> player;  // who holds it now
    };
    // Asks for the role: granted when nobody holds it, when `page` already does, or, with
    // `take`, from another page. A page without an open event socket gets nothing: it
    // would not hear of losing the role.
    Claim claim(std::string_view page, bool take);

    std::optional<std::string> player() const;

    // Whether `page` (empty: the caller named none, so it is no page of the front end) may
    // make the session write `command` with `args`, and bookkeeping of the session it
    // opens or ends. A page that is not the player is refused while a player exists,
    // except for the end of a session it opened while it held the role. `noted_start`, when
    // given, tells whether this call noted a start as the page's open session.
    bool admit_session_write(std::string_view page, std::string_view command, const json& args,
                             bool* noted_start = nullptr);
    // A start that admit_session_write noted was refused by the command: it opened no session,
    // so it gives the page no end to make once it has lost the role.
    void start_refused(std::string_view page, std::string_view path);

    // The track path a session write names ("" when it names none).
    static std::string session_path(const json& args);

private:
    mutable std::mutex mutex_;
    std::map<std::string, int, std::less<>> sockets_;
    std::optional<std::string> player_;
    // Per page: the paths of the sessions it opened as the player and has not ended, the
    // newest last; a few at most (a track fading out under the next one is a second).
    std::map<std::string, std::vector<std::string>, std::less<>> open_;
};

}  // namespace mavelin::shell
