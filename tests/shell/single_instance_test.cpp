// The per-user guard between copies of the program, on names of the test's own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

#include <fmt/format.h>

#include "shell/single_instance.hpp"

using namespace mavelin::shell;

namespace {

std::string fresh_name() {
    static std::atomic<int> n{0};
    return fmt::format("mavelin-test.instance.{}.{}", ::getpid(), n++);
}

}  // namespace

// A later copy that the running one answers ends; the running one was asked once.
TEST(SingleInstance, ALaterCopyEndsOnceTheRunningOneHasAnswered) {
    const auto name = fresh_name();
    std::atomic<int> asked{0};
    auto running = SingleInstance::claim(name, [&](std::shared_ptr<SecondLaunch> launch) {
        ++asked;
        launch->answer();
    });
    ASSERT_TRUE(running);
    EXPECT_EQ(SingleInstance::claim(name, nullptr), nullptr);
    EXPECT_EQ(asked.load(), 1);
}

// The running copy is on its way out: its loop no longer runs what it is given, so the
// request is never answered. The later copy waits for it to be gone and runs in its place,
// and a copy after that finds the new one.
TEST(SingleInstance, ALaterCopyStartedWhileTheRunningOneEndsTakesItsPlace) {
    const auto name = fresh_name();
    std::promise<std::shared_ptr<SecondLaunch>> held;
    auto ending = SingleInstance::claim(name, [&](std::shared_ptr<SecondLaunch> launch) {
        held.set_value(std::move(launch));
    });
    ASSERT_TRUE(ending);
    auto later = std::async(std::launch::async, [&] {
        return SingleInstance::claim(name, [](std::shared_ptr<SecondLaunch> launch) { launch->answer(); });
    });
    auto request = held.get_future().get();
    ASSERT_EQ(later.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the later copy ended while the running one was still there";
    // The process ends: its listener and the request it held go with it.
    ending.reset();
    request.reset();
    auto taken = later.get();
    ASSERT_TRUE(taken) << "the later copy ended instead of starting";
    EXPECT_EQ(SingleInstance::claim(name, nullptr), nullptr);
}
