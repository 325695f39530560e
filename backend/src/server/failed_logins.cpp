/*
 * Keeps one record per source under a mutex: a failure sets the time of the next permitted
 * attempt, a success erases the record. Callers ask for the remaining wait before checking a
 * password, then report the outcome.
 */
#include "server/failed_logins.hpp"

#include <algorithm>

namespace mavelin::server {

std::string attempt_source(const boost::asio::ip::address& peer) {
    if (peer.is_v6()) {
        const auto v6 = peer.to_v6();
        if (v6.is_v4_mapped())
            return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
        // Zeroing the last 8 of 16 bytes leaves the prefix, so its hosts share one key.
        auto bytes = v6.to_bytes();
        std::fill(bytes.begin() + 8, bytes.end(), 0);
        return boost::asio::ip::address_v6(bytes).to_string() + "/64";
    }
    return peer.to_string();
}

FailedLogins::FailedLogins(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::chrono::milliseconds FailedLogins::wait_left(const std::string& source) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(source);
    if (it == records_.end()) return std::chrono::milliseconds(0);
    const auto now = clock_();
    if (now >= it->second.next_attempt) return std::chrono::milliseconds(0);
    // Rounded up: a wait of 0.2 s is not "none".
    return std::chrono::ceil<std::chrono::milliseconds>(it->second.next_attempt - now);
}

// Failures 1 to 3 set no wait, the 4th sets 1 s, the 5th 2 s, the 9th 32 s, and the 10th the ban.
void FailedLogins::failed(const std::string& source) {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // Done before the look-up below inserts a record, so the map stays within kMostSources.
    if (records_.size() >= kMostSources && !records_.contains(source)) forget_stale(now);
    auto& r = records_[source];
    if (now - r.last_failure >= kForgetAfter) r.failures = 0;
    // Capped, so a failure after the ban, unless kForgetAfter has passed, bans again at once.
    r.failures = std::min(r.failures + 1, kBanAfter);
    r.last_failure = now;
    if (r.failures >= kBanAfter) {
        r.next_attempt = now + kBan;
    } else if (r.failures > kFreeFailures) {
        r.next_attempt = now + kFirstWait * (1u << (r.failures - kFreeFailures - 1));
    } else {
        r.next_attempt = now;
    }
}

void FailedLogins::succeeded(const std::string& source) {
    std::lock_guard lock(mutex_);
    records_.erase(source);
}

// Takes no lock: the caller must already hold mutex_, which cannot be locked twice by one thread.
void FailedLogins::forget_stale(std::chrono::steady_clock::time_point now) {
    std::erase_if(records_, [&](const auto& kv) { return now - kv.second.last_failure >= kForgetAfter; });
    if (records_.size() < kMostSources) return;
    // Still full: the one whose wait ends first goes, so no address's ban is cut short
    // while a shorter one stands.
    auto first = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
        return a.second.next_attempt < b.second.next_attempt;
    });
    records_.erase(first);
}

FailedLogins& subsonic_failed_logins() {
    static FailedLogins logins;
    return logins;
}

}  // namespace mavelin::server
