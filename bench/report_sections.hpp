#pragma once
// Times the listening report's sections through its probe: each section's start by the
// thread it runs on, and, once the build has ended, each section's span from its start to
// the next start on its thread (the last one of a thread until the end: an upper bound).
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "report/aggregate.hpp"

namespace mavelin::bench {

class ReportSections {
public:
    using Clock = std::chrono::steady_clock;
    struct Start {
        Clock::time_point at;
        std::thread::id thread;
        std::string section;
    };

    ReportSections() { starts_.reserve(64); }

    // Called from the report's threads; the object must outlive the build.
    report::SectionProbe probe() {
        return [this](std::string_view section) {
            const auto at = Clock::now();
            std::lock_guard lock(mutex_);
            starts_.push_back({at, std::this_thread::get_id(), std::string(section)});
        };
    }
    // After the build, from its thread.
    const std::vector<Start>& starts() const noexcept { return starts_; }
    std::vector<std::pair<std::string, double>> spans(Clock::time_point end) const {
        std::vector<std::pair<std::string, double>> out;
        for (std::size_t i = 0; i < starts_.size(); ++i) {
            auto until = end;
            for (std::size_t k = i + 1; k < starts_.size(); ++k)
                if (starts_[k].thread == starts_[i].thread) {
                    until = starts_[k].at;
                    break;
                }
            out.emplace_back(starts_[i].section, std::chrono::duration<double>(until - starts_[i].at).count());
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Start> starts_;
};

}  // namespace mavelin::bench
