#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ipc/command_registry.hpp"
#include "ipc/command_vocabulary.hpp"
#include "ipc/runtime.hpp"
#include "support/test_app.hpp"

using namespace mavelin;
using mavelin::test::invoke;

TEST(Vocabulary, LengthsAndExactMatch) {
    EXPECT_GE(ipc::find_command("seek"), 0);
    EXPECT_GE(ipc::find_command("stop"), 0);
    EXPECT_GE(ipc::find_command("record_recommendation_impressions"), 0);
    for (const char* miss : {"Seek", "seek ", "sonos_sto", "see", "record_recommendation_impressionsX", ""})
        EXPECT_LT(ipc::find_command(miss), 0) << miss;
    EXPECT_NE(ipc::find_command("stop"), ipc::find_command("sonos_stop"));
    for (const auto& e : ipc::kVocabulary) EXPECT_EQ(ipc::find_command(e.name), &e - ipc::kVocabulary.data());
}

TEST(Dispatch, UnknownAndUnbuiltNamesAreNotFound) {
    test::TestApp app;
    auto a = invoke(app, "no_such_command");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error(), "Command no_such_command not found");
    EXPECT_EQ(invoke(app, "abc").error(), "Command abc not found");
}

TEST(Dispatch, RegistrationRefusesNamesOutsideTheVocabulary) {
    EXPECT_THROW(ipc::register_handler("not_a_command_name", [](ipc::Call&) {}), std::logic_error);
}

// Every command of the vocabulary, synchronous or asynchronous, as a script calls it with
// a raw body and before anything is registered: each refuses before its body runs, with the
// wrapper's text for its first parameter, naming the command. A wrapper of its own kind
// with other texts, a body that runs without its arguments or state, or a task that drops
// its call shows here.
TEST(Dispatch, EveryCommandRefusesABytesPayloadOrMissingStateBeforeItsBody) {
    // These take nothing that could be refused, so a call runs them (some search the LAN).
    const std::set<std::string_view> nothing_to_refuse{
        "firewall_status", "firewall_allow",      "list_storage_roots",         "get_eq_presets",   "get_audio_devices",
        "pairing_close",   "peers_discover",      "configure_plex_request_pin", "get_radio_genres", "get_radio_countries"};
    std::vector<std::pair<std::string, std::future<test::Answer>>> pending;
    for (const auto& e : ipc::kVocabulary) {
        if (nothing_to_refuse.contains(e.name)) continue;
        auto promise = std::make_shared<std::promise<test::Answer>>();
        pending.emplace_back(std::string(e.name), promise->get_future());
        ipc::Call call;
        call.name = std::string(e.name);
        call.args = std::nullopt;
        call.app = nullptr;
        call.responder =
            ipc::Responder([promise](bool ok, std::string text) { promise->set_value({ok, std::move(text)}); });
        ASSERT_TRUE(ipc::dispatch(std::move(call))) << e.name;
    }
    for (auto& [name, future] : pending) {
        ASSERT_EQ(future.wait_for(test::kPatience), std::future_status::ready) << name << " never answered";
        const auto a = future.get();
        ASSERT_FALSE(a.ok) << name << " ran: " << a.text;
        const std::string e = a.error();
        const bool bytes = e.starts_with("invalid args `") &&
                           e.find(fmt::format("` for command `{0}`: command {0} expected a value for key ", name)) !=
                               std::string::npos &&
                           e.ends_with(" but the IPC call used a bytes payload");
        const bool state = e.starts_with("state not managed for field `") &&
                           e.find(fmt::format("` on command `{}`. ", name)) != std::string::npos;
        EXPECT_TRUE(bytes || state) << name << ": " << e;
    }
}

// A system out of threads (a process limit reached): the task no thread takes goes back to
// the caller as an error, and the pool's count stays true, so the next post starts a thread.
// A thread that is still there takes the task in its turn instead.
TEST(ElasticPool, ATaskNoThreadCanBeStartedForGoesBackToTheCaller) {
    int refuse = 1;  // how many starts fail, from the next
    int started = 0;
    ElasticPool pool("async-worker", 0, 4, [&](std::function<void()> run) {
        if (refuse > 0) {
            --refuse;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        ++started;
        std::thread(std::move(run)).detach();
    });
    bool ran = false;
    try {
        pool.post([&] { ran = true; });
        ADD_FAILURE() << "the post was taken";
    } catch (const Error& e) {
        EXPECT_EQ(std::string_view(e.what()).substr(0, std::string_view(kNoPoolThread).size()), kNoPoolThread);
    }
    EXPECT_EQ(pool.threads(), 0u);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> first, second;
    pool.post([&] {
        released.wait();
        first.set_value();
    });
    EXPECT_EQ(started, 1);
    refuse = 1;
    EXPECT_NO_THROW(pool.post([&] { second.set_value(); }));
    EXPECT_EQ(pool.threads(), 1u);
    release.set_value();
    first.get_future().get();
    second.get_future().get();
    EXPECT_FALSE(ran);
}

// A drain that no thread could be started for hands the task back to its caller and leaves
// the queue free, so the next task still runs instead of waiting behind it for ever.
TEST(SerialTasks, ATaskNoThreadCanBeStartedForLeavesTheQueueUsable) {
    int refuse = 1;
    SerialTasks tasks([&](std::function<void()> run) {
        if (refuse > 0) {
            --refuse;
            throw Error(std::string(kNoPoolThread) + "Resource temporarily unavailable");
        }
        std::thread(std::move(run)).detach();
    });
    bool ran = false;
    try {
        tasks.post([&] { ran = true; });
        ADD_FAILURE() << "the post was taken";
    } catch (const Error& e) {
        EXPECT_EQ(std::string_view(e.what()).substr(0, std::string_view(kNoPoolThread).size()), kNoPoolThread);
    }
    std::promise<void> next;
    auto done = next.get_future();
    tasks.post([&] { next.set_value(); });
    ASSERT_EQ(done.wait_for(test::kPatience), std::future_status::ready) << "the next task never ran";
    EXPECT_FALSE(ran);
}

// A task posted while a start was failing stays queued; the next refused post hands back
// its own task, not that one, and the next drain runs the one left waiting.
TEST(SerialTasks, ARefusedPostHandsBackItsOwnTaskNotOneLeftWaiting) {
    int starts = 0;
    std::vector<std::string> ran;
    std::mutex ran_mutex;
    auto note = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(ran_mutex);
            ran.push_back(name);
        };
    };
    SerialTasks* self = nullptr;
    SerialTasks tasks([&](std::function<void()> run) {
        ++starts;
        // Another thread's post lands while the first start is failing.
        if (starts == 1) self->post(note("waiting"));
        if (starts <= 2) throw Error(std::string(kNoPoolThread) + "Resource temporarily unavailable");
        std::thread(std::move(run)).detach();
    });
    self = &tasks;
    EXPECT_THROW(tasks.post(note("first refused")), Error);
    EXPECT_THROW(tasks.post(note("second refused")), Error);
    std::promise<void> last;
    auto done = last.get_future();
    tasks.post([&] { last.set_value(); });
    ASSERT_EQ(done.wait_for(test::kPatience), std::future_status::ready) << "the next task never ran";
    std::lock_guard lock(ran_mutex);
    EXPECT_EQ(ran, std::vector<std::string>{"waiting"});
}
