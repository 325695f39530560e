#pragma once
// The offline queue of one scrobbling service: plays whose report could not be delivered,
// oldest first, mirrored into a JSON file in the database folder so they survive a restart.
// A queue drains only right after a new report was delivered; it has no timer of its own.
//
// The queue takes no lock: it lives inside its client's state and is used only under the
// client's lock, which is also held while the file is written, so two saves never overlap
// and the file always shows a state the queue really had.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mavelin::integrations {

// One queued play. The timestamp is the moment the play was first reported and travels
// unchanged with the entry, so a resend reports the original time.
struct ScrobbleEntry {
    std::string artist;
    std::string title;
    std::optional<std::string> album;
    std::int64_t timestamp = 0;  // seconds since the Unix epoch
    std::optional<std::uint32_t> duration;  // whole seconds
    // Whose play it is: the account signed in when it was reported, in a form that holds no
    // secret; absent for a play queued by a build that did not note it, which goes to whoever
    // is signed in. Kept in the file as "account" after the five keys, only when present.
    std::optional<std::string> account;
};
MAVELIN_RECORD(ScrobbleEntry, artist, title, album, timestamp, duration)

// The ListenBrainz queue holds the same record.
using LbListen = ScrobbleEntry;

inline constexpr std::size_t kQueueMaximum = 1000;
inline constexpr std::string_view kLastfmQueueFile = "scrobble_queue_lastfm.json";
inline constexpr std::string_view kListenBrainzQueueFile = "scrobble_queue_listenbrainz.json";

// The file's text: a compact JSON array, oldest first, keys in record order, absent album
// and duration as null, "account" last and only when known.
std::string write_queue_text(const std::deque<ScrobbleEntry>& entries);

// Reads a queue file's text. Throws mavelin::Error naming the fault for anything but an
// array of entries in valid UTF-8: a missing or mistyped "artist", "title" or "timestamp",
// a mistyped "album", "duration" or "account" (each may be missing or null), or a key given
// twice. Other keys are ignored.
std::vector<ScrobbleEntry> read_queue_text(std::string_view text);

// What one request did with the entries it carried during a drain.
enum class SendOutcome {
    Delivered,  // dropped from the queue
    Refused,    // the service refused them for good: dropped, the drain goes on
    Failed,     // they stay, and so does every later entry, unsent
};

// One request of a drain: how many entries from the front of what was offered it carried
// (at least one), and how it ended.
struct BatchSent {
    std::size_t taken = 1;
    SendOutcome outcome = SendOutcome::Failed;
    // A failure that may be the plays' own rather than the service's: its server failed on
    // the request (a 5xx, or an error of its own that says the request failed to process),
    // which a play it cannot process brings each time it is sent. Not for no answer at all,
    // the account, the rate or the daily limit.
    bool maybe_the_plays = false;
};

class ScrobbleQueue {
public:
    // Sends one request with as many entries from the front of `pending` (oldest first, never
    // empty) as the service takes at once.
    using Send = std::function<BatchSent(std::span<const ScrobbleEntry> pending)>;

    // Loads the file (missing: empty, silently; there but not read, or not a queue: the
    // "[queue] ... unreadable, starting empty: " line, and the file is kept beside as
    // "<name>.corrupt-<Unix seconds>"), puts the loaded entries before those already held, remembers the path,
    // trims and saves — so the file exists after every start.
    void attach(const std::filesystem::path& file);

    // Appends at the end, drops the oldest beyond the maximum, saves.
    void push(ScrobbleEntry entry);

    // Sends every entry and then `latest` (a play just reported), oldest first, one request
    // per batch, until a request fails; the entries neither delivered nor refused, in their
    // order, become the queue, which is trimmed and saved. A refused batch of several is
    // offered again entry by entry, so that one bad play costs no other. `latest` is saved
    // with the queue before the first request, and between requests the file is brought up
    // to date, so that an end of the program during a drain resends nothing and loses
    // nothing; a play whose request was out then may be sent twice, which the services
    // take as one. Nothing to send sends nothing and writes nothing; an exception out of
    // `send` leaves every entry not yet done, the latest included, queued.
    // A failure that may be the plays' own (BatchSent::maybe_the_plays) is not left to hold
    // back every play after it: before the service took any play of the drain, `latest` is
    // offered alone first (a service failing on everything is not asked more). When the
    // service takes it, or took plays already, the failing request's entries go alone; the
    // first of them that fails is the play the service keeps failing on: it stays queued, and
    // the drain goes on with the entries after it until a failure. One such play a drain.
    // Only the plays of `account` (and those whose account is not known) are sent: another
    // account's wait in the queue, in their place, for their own account to be back; they
    // are neither offered nor dropped, and trimming counts them.
    // Returns the number still queued, theirs included.
    std::size_t drain(const Send& send, std::optional<ScrobbleEntry> latest = std::nullopt,
                      const std::optional<std::string>& account = std::nullopt);

    // Writes the file through "<file>.tmp"; without a path does nothing. A failure is only
    // logged ("[queue] could not persist <path>: <error>"); the entries stay in memory.
    void save() const;

    std::size_t size() const noexcept { return entries_.size() + aside_.size(); }
    const std::deque<ScrobbleEntry>& entries() const noexcept { return entries_; }
    const std::optional<std::filesystem::path>& path() const noexcept { return path_; }

private:
    void trim();

    std::size_t drain_own(const Send& send, std::optional<ScrobbleEntry> latest);

    std::deque<ScrobbleEntry> entries_;
    // During a drain: the queued plays of other accounts, taken out of entries_ and saved
    // before them, so that the file keeps them whenever it is written.
    std::deque<ScrobbleEntry> aside_;
    std::optional<std::filesystem::path> path_;
};

}  // namespace mavelin::integrations
