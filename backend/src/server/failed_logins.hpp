#pragma once
// Failed logins counted per caller, so guessing a password from one address slows down
// while every other address goes on as before: the first few failures cost nothing, each
// further one makes its address wait twice as long before the next attempt counts, and a
// run of them bans the address for a while. An address that stays quiet is forgotten.
//
// Any thread; one mutex, held for a map look-up. The clock is passed in for tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace mavelin::server {

// Whom an attempt is counted against: an IPv4 address (or an IPv4-mapped one) whole, an
// IPv6 address by its /64 prefix, since one host may take any address of its prefix.
std::string attempt_source(const boost::asio::ip::address& peer);

class FailedLogins {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::uint32_t kFreeFailures = 3;   // before the first wait
    static constexpr std::uint32_t kBanAfter = 10;      // failures in a row
    static constexpr auto kFirstWait = std::chrono::seconds(1);
    static constexpr auto kBan = std::chrono::minutes(2);
    static constexpr auto kForgetAfter = std::chrono::minutes(15);
    static constexpr std::size_t kMostSources = 4096;

    explicit FailedLogins(Clock clock = {});

    // How long `source` must still wait before an attempt of its counts; zero: now. An
    // attempt made while waiting is refused unchecked (it neither counts nor extends the wait).
    std::chrono::milliseconds wait_left(const std::string& source);
    void failed(const std::string& source);
    void succeeded(const std::string& source);

private:
    struct Record {
        std::uint32_t failures = 0;
        std::chrono::steady_clock::time_point last_failure;
        std::chrono::steady_clock::time_point next_attempt;
    };
    void forget_stale(std::chrono::steady_clock::time_point now);

    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, Record> records_;
};

// The Subsonic server's count, one per process.
FailedLogins& subsonic_failed_logins();

}  // namespace mavelin::server
