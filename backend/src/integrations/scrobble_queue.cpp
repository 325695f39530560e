#include "integrations/scrobble_queue.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iterator>
#include <limits>

#include "core/atomic_file.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/regular_file.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "platform/path_policy.hpp"

namespace mavelin::integrations {

namespace fs = std::filesystem;

namespace {

std::string text_member(const json& obj, const char* key, std::size_t index) {
    auto it = obj.find(key);
    if (it == obj.end()) throw Error(fmt::format("entry {}: missing field `{}`", index, key));
    if (!it->is_string()) throw Error(fmt::format("entry {}: `{}` is not a string", index, key));
    return it->get<std::string>();
}

// The reader's integer kinds: a number written with a fraction or an exponent, or out of
// range, is a wrong type, not something to round.
std::optional<std::int64_t> as_i64(const json& v) {
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

ScrobbleEntry read_entry(const json& obj, std::size_t index) {
    if (!obj.is_object()) throw Error(fmt::format("entry {}: not an object", index));
    ScrobbleEntry e;
    e.artist = text_member(obj, "artist", index);
    e.title = text_member(obj, "title", index);
    if (auto it = obj.find("album"); it != obj.end() && !it->is_null()) {
        if (!it->is_string()) throw Error(fmt::format("entry {}: `album` is not a string", index));
        // Older builds queued a file without an album tag as "": sent, the services would
        // file the play under an album of no name, as a new play's blank album is not.
        if (auto album = it->get<std::string>(); !trim_unicode(album).empty()) e.album = std::move(album);
    }
    auto ts = obj.find("timestamp");
    if (ts == obj.end()) throw Error(fmt::format("entry {}: missing field `timestamp`", index));
    auto t = as_i64(*ts);
    if (!t) throw Error(fmt::format("entry {}: `timestamp` is not a 64-bit integer", index));
    e.timestamp = *t;
    if (auto it = obj.find("duration"); it != obj.end() && !it->is_null()) {
        auto d = as_i64(*it);
        if (!d || *d < 0 || *d > std::numeric_limits<std::uint32_t>::max())
            throw Error(fmt::format("entry {}: `duration` is not an integer from 0 to 4294967295", index));
        e.duration = static_cast<std::uint32_t>(*d);
    }
    if (auto it = obj.find("account"); it != obj.end() && !it->is_null()) {
        if (!it->is_string()) throw Error(fmt::format("entry {}: `account` is not a string", index));
        e.account = it->get<std::string>();
    }
    return e;
}

// A queue of the kept maximum takes a few hundred kilobytes; far more is no queue file.
constexpr std::uint64_t kMaxQueueFileBytes = 64u << 20;

// The file's bytes, or nullopt when there is no file; a file that is there but does not
// read (no access, a failing disk, no regular file) throws.
std::optional<std::string> read_file(const fs::path& file) {
    try {
        return read_regular_file(file.string(), kMaxQueueFileBytes);
    } catch (const FileOpenError& e) {
        if (e.system_errno() == ENOENT) return std::nullopt;
        throw;
    }
}

// Moves an unreadable file aside so that the save which follows cannot destroy the plays in
// it; never replaces an earlier copy.
void keep_unreadable(const fs::path& file) {
    auto kept = file;
    kept += ".corrupt-" + std::to_string(unix_seconds(now_utc()));
    try {
        platform::rename_no_replace(file, kept);
        log::error("[queue] kept the unreadable file as {}", kept.string());
    } catch (const std::exception& e) {
        log::error("[queue] could not keep {} as {}: {}", file.string(), kept.string(), e.what());
    }
}

}  // namespace

namespace {

void append_entries(json& arr, const std::deque<ScrobbleEntry>& entries) {
    for (const auto& e : entries) {
        json obj = e;
        if (e.account) obj["account"] = *e.account;
        arr.push_back(std::move(obj));
    }
}

}  // namespace

std::string write_queue_text(const std::deque<ScrobbleEntry>& entries) {
    json arr = json::array();
    append_entries(arr, entries);
    return dump(arr);
}

std::vector<ScrobbleEntry> read_queue_text(std::string_view text) {
    json doc = parse_strict(text);
    if (!doc.is_array()) throw Error("the queue is not a JSON array");
    std::vector<ScrobbleEntry> out;
    out.reserve(doc.size());
    for (std::size_t i = 0; i < doc.size(); ++i) out.push_back(read_entry(doc[i], i));
    return out;
}

void ScrobbleQueue::attach(const fs::path& file) {
    std::deque<ScrobbleEntry> loaded;
    std::optional<std::string> text;
    try {
        text = read_file(file);
    } catch (const Error& e) {
        // Not a first start: the plays in it must not go with the save below.
        log::error("[queue] {} unreadable, starting empty: {}", file.string(), e.what());
        keep_unreadable(file);
    }
    if (text) {
        try {
            auto entries = read_queue_text(*text);
            loaded.assign(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
        } catch (const Error& e) {
            log::error("[queue] {} unreadable, starting empty: {}", file.string(), e.what());
            keep_unreadable(file);
            text.reset();
        }
    }
    for (auto& e : entries_) loaded.push_back(std::move(e));
    entries_ = std::move(loaded);
    path_ = file;
    trim();
    // Every start attaches: a file that already says what the queue holds is left as it is,
    // rather than rewritten and flushed each time.
    if (!text || *text != write_queue_text(entries_)) save();
}

void ScrobbleQueue::push(ScrobbleEntry entry) {
    entries_.push_back(std::move(entry));
    trim();
    save();
}

std::size_t ScrobbleQueue::drain(const Send& send, std::optional<ScrobbleEntry> latest,
                                 const std::optional<std::string>& account) {
    // Another account's plays step aside for the drain and come back in front of what stays:
    // they were queued before the account changed.
    std::deque<ScrobbleEntry> own;
    for (auto& e : entries_) (!e.account || e.account == account ? own : aside_).push_back(std::move(e));
    entries_ = std::move(own);
    struct Rejoin {
        ScrobbleQueue& q;
        ~Rejoin() {
            for (auto it = q.aside_.rbegin(); it != q.aside_.rend(); ++it) q.entries_.push_front(std::move(*it));
            q.aside_.clear();
        }
    } rejoin{*this};
    drain_own(send, std::move(latest));
    return size();
}

std::size_t ScrobbleQueue::drain_own(const Send& send, std::optional<ScrobbleEntry> latest) {
    const bool with_latest = latest.has_value();
    if (latest) {
        entries_.push_back(std::move(*latest));
        // The play just reported is on the disk before its request goes out: a request
        // takes up to its time-out, and a program ending under it (the window closed right
        // after the last track, a logout) would otherwise take the play along. Untrimmed:
        // a full queue's oldest play still gets its chance in this drain.
        save();
    }
    if (entries_.empty()) return 0;
    // Entries leave the queue only once their request is done; a send that throws leaves
    // every entry not yet done queued (a play reported twice beats a play lost).
    std::vector<ScrobbleEntry> all(entries_.begin(), entries_.end());
    std::vector<ScrobbleEntry> kept;  // the play failing alone while the service takes others
    std::size_t next = 0;
    std::size_t alone_until = 0;  // entries of a refused or failing batch, offered one at a time
    bool seeking = false;         // the entries offered alone are a failing batch's
    bool answered = false;        // the service has taken or refused a play in this drain
    bool latest_taken = false;    // the play just reported went alone after a failure
    auto settle = [&] {
        entries_.assign(kept.begin(), kept.end());
        entries_.insert(entries_.end(), all.begin() + static_cast<std::ptrdiff_t>(next), all.end());
    };
    auto delivered_or_refused = [](const BatchSent& s) { return s.outcome != SendOutcome::Failed; };
    try {
        while (next < all.size()) {
            auto pending = std::span(all).subspan(next);
            const bool alone = next < alone_until;
            if (alone) pending = pending.first(1);
            auto sent = send(pending);
            const std::size_t taken = std::clamp<std::size_t>(sent.taken, 1, pending.size());
            if (sent.outcome == SendOutcome::Failed) {
                // One play a drain may be the one the service keeps failing on: it stays queued
                // and the rest goes on, in calls again.
                auto keep_failing = [&] {
                    kept.push_back(all[next]);
                    ++next;
                    alone_until = next;
                    seeking = false;
                    settle();
                    save();
                };
                if (sent.maybe_the_plays && !kept.empty()) break;
                if (sent.maybe_the_plays && alone && seeking) {
                    keep_failing();
                    continue;
                }
                if (!sent.maybe_the_plays || alone || next + 1 == all.size()) break;
                // Before the service took anything: whether it takes the play just reported
                // alone, so that a service failing on every call is not asked once per play.
                if (!answered) {
                    if (!with_latest || latest_taken) break;
                    if (!delivered_or_refused(send(std::span(all).last(1)))) break;
                    all.pop_back();
                    latest_taken = true;
                    settle();
                    save();
                }
                // The service is there and failed on this call: its plays go alone, to find the
                // one it fails on.
                if (taken == 1) {
                    keep_failing();
                    continue;
                }
                alone_until = std::min(next + taken, all.size());
                seeking = true;
                continue;
            }
            answered = true;
            if (sent.outcome == SendOutcome::Refused && taken > 1) {
                alone_until = next + taken;
                seeking = false;
                continue;
            }
            next += taken;
            // A long drain (many requests, each up to its time-out) may be cut short by the
            // program's end: the file then must neither offer what went out again nor lose
            // the play just reported.
            if (next < all.size()) {
                settle();
                save();
            }
        }
    } catch (...) {
        settle();
        trim();
        save();
        throw;
    }
    settle();
    trim();
    save();
    return entries_.size();
}

void ScrobbleQueue::save() const {
    if (!path_) return;
    fs::path tmp = *path_;
    tmp += ".tmp";
    std::optional<std::string> error;
    try {
        json arr = json::array();
        append_entries(arr, aside_);
        append_entries(arr, entries_);
        error = write_file_atomically(*path_, dump(arr), tmp);
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (error) log::error("[queue] could not persist {}: {}", path_->string(), *error);
}

void ScrobbleQueue::trim() {
    while (size() > kQueueMaximum) (aside_.empty() ? entries_ : aside_).pop_front();
}

}  // namespace mavelin::integrations
