#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <span>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "integrations/scrobble_queue.hpp"
#include "settings/secrets_fixture.hpp"
#include "support/failing_reads.hpp"
#include "support/temp_dir.hpp"

using namespace mavelin;
using namespace mavelin::integrations;
namespace fs = std::filesystem;

namespace {

ScrobbleEntry entry(int n, std::optional<std::string> album = std::nullopt, std::optional<std::uint32_t> d = {}) {
    return ScrobbleEntry{"Artist " + std::to_string(n), "Title " + std::to_string(n), std::move(album), 1700000000 + n, d};
}

std::vector<std::string> titles(const ScrobbleQueue& q) {
    std::vector<std::string> out;
    for (const auto& e : q.entries()) out.push_back(e.title);
    return out;
}

bool only_file(const fs::path& dir, const std::string& name) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names == std::vector<std::string>{name};
}

}  // namespace

TEST(ScrobbleQueueFile, WrittenCompactInKeyOrderAndReadBack) {
    std::deque<ScrobbleEntry> q{entry(1, "Album", 215), entry(2)};
    EXPECT_EQ(write_queue_text(q),
              R"([{"artist":"Artist 1","title":"Title 1","album":"Album","timestamp":1700000001,"duration":215},)"
              R"({"artist":"Artist 2","title":"Title 2","album":null,"timestamp":1700000002,"duration":null}])");
    auto back = read_queue_text(write_queue_text(q));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].album, "Album");
    EXPECT_EQ(back[0].duration, 215u);
    EXPECT_EQ(back[1].album, std::nullopt);
    EXPECT_EQ(write_queue_text({}), "[]");
}

TEST(ScrobbleQueueFile, ReaderAcceptsMissingOptionalsAndIgnoresOtherKeys) {
    auto e = read_queue_text(R"([{"title":"t","extra":[1,2],"artist":"a","timestamp":-5}])");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].artist, "a");
    EXPECT_EQ(e[0].timestamp, -5);
    EXPECT_EQ(e[0].album, std::nullopt);
    EXPECT_EQ(e[0].duration, std::nullopt);
    EXPECT_EQ(read_queue_text(R"([{"artist":"a","title":"t","timestamp":1,"duration":4294967295}])")[0].duration,
              4294967295u);
}

TEST(ScrobbleQueueFile, ReaderRefusesEveryBrokenForm) {
    const std::string ok_tail = R"("title":"t","timestamp":1)";
    for (std::string bad : {
             std::string(R"({"artist":"a"})"),                                       // not an array
             std::string(R"([{"title":"t","timestamp":1}])"),                        // artist missing
             std::string(R"([{"artist":"a","title":"t"}])"),                         // timestamp missing
             std::string(R"([{"artist":1,)") + ok_tail + "}]",                       // wrong type
             std::string(R"([{"artist":"a","title":"t","timestamp":1.5}])"),         // not an integer
             std::string(R"([{"artist":"a","title":"t","timestamp":1e3}])"),         // float form
             std::string(R"([{"artist":"a","title":"t","timestamp":18446744073709551615}])"),
             std::string(R"([{"artist":"a",)") + ok_tail + R"(,"duration":-1}])",     // below u32
             std::string(R"([{"artist":"a",)") + ok_tail + R"(,"duration":4294967296}])",
             std::string(R"([{"artist":"a",)") + ok_tail + R"(,"album":7}])",
             std::string(R"([{"artist":"a","artist":"b",)") + ok_tail + "}]",        // repeated key
             std::string("[{\"artist\":\"\xff\",") + ok_tail + "}]",                  // not UTF-8
             std::string(R"([{"artist":"a",)") + ok_tail + "},",                      // cut short
             std::string("[] x"),
             std::string(R"([{"artist":"a",)") + ok_tail + "}, 3]",                   // one bad entry
         })
        EXPECT_THROW(read_queue_text(bad), Error) << bad;
}

TEST(ScrobbleQueue, FirstStartWritesAnEmptyArray) {
    test::TempDir dir;
    ScrobbleQueue q;
    test::CapturedLogs logs;
    q.attach(dir / "scrobble_queue_lastfm.json");
    logs.finish();
    EXPECT_EQ(logs.err, "");
    EXPECT_EQ(test::read_file(dir / "scrobble_queue_lastfm.json"), "[]");
    EXPECT_TRUE(only_file(dir.path(), "scrobble_queue_lastfm.json"));
}

// A start leaves a file that already holds the queue as written untouched (the same inode,
// so no rewrite and flush); one in another form is rewritten in the queue's own.
TEST(ScrobbleQueue, AttachRewritesTheFileOnlyWhenItsTextWouldChange) {
    const std::string written = write_queue_text(std::deque<ScrobbleEntry>{entry(1), entry(2)});
    const struct {
        std::string stored;
        bool rewritten;
    } cases[] = {
        {written, false},
        {"[]", false},
        {" " + written + "\n", true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto file = dir / "q.json";
        test::write_file(file, c.stored);
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        ScrobbleQueue q;
        q.attach(file);
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten) << c.stored;
        EXPECT_EQ(test::read_file(file), write_queue_text(q.entries())) << c.stored;
        EXPECT_TRUE(only_file(dir.path(), "q.json")) << c.stored;
    }
}

namespace {

// What a start leaves of a queue file it could not take in: the line that says so, an empty
// queue in its place, and the file's own bytes kept once beside it.
void expect_kept_aside(const test::TempDir& dir, const fs::path& file, const std::string& original,
                       const ScrobbleQueue& q, const std::string& err) {
    EXPECT_NE(err.find("[queue] " + file.string() + " unreadable, starting empty: "), std::string::npos) << err;
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(test::read_file(file), "[]");
    int kept = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with(file.filename().string() + ".corrupt-")) {
            ++kept;
            EXPECT_EQ(test::read_file(e.path()), original);
        }
    EXPECT_EQ(kept, 1);
}

}  // namespace

TEST(ScrobbleQueue, UnreadableFileIsKeptAsideAndReplacedByAnEmptyQueue) {
    test::TempDir dir;
    auto file = dir / "scrobble_queue_listenbrainz.json";
    const std::string broken = R"([{"artist":"a","title":"t"}])";  // no timestamp
    test::write_file(file, broken);
    ScrobbleQueue q;
    test::CapturedLogs logs;
    q.attach(file);
    logs.finish();
    expect_kept_aside(dir, file, broken, q, logs.err);
}

// A file that is there but does not read (a failing disk) still holds the plays: it is
// kept aside like a damaged one, not taken for a first start and written over.
TEST(ScrobbleQueue, AFileThatFailsToReadIsKeptAsideNotWrittenOver) {
    test::TempDir dir;
    auto file = dir / "scrobble_queue_lastfm.json";
    const std::string held = write_queue_text({entry(1), entry(2)});
    test::write_file(file, held);
    ScrobbleQueue q;
    test::CapturedLogs logs;
    {
        test::FailingReads failing(file, 3);
        q.attach(file);
    }
    logs.finish();
    expect_kept_aside(dir, file, held, q, logs.err);
}

TEST(ScrobbleQueue, LoadedEntriesComeBeforeHeldOnesAndTheQueueKeepsTheNewest1000) {
    test::TempDir dir;
    auto file = dir / "q.json";
    std::deque<ScrobbleEntry> stored;
    for (int i = 0; i < 999; ++i) stored.push_back(entry(i));
    test::write_file(file, write_queue_text(stored));

    ScrobbleQueue q;
    q.push(entry(5000));  // held before attaching: no file yet, nothing written
    q.push(entry(5001));
    EXPECT_EQ(test::read_file(file), write_queue_text(stored));
    q.attach(file);
    ASSERT_EQ(q.size(), 1000u);
    EXPECT_EQ(q.entries().front().title, "Title 1");  // the oldest one went
    EXPECT_EQ(q.entries().back().title, "Title 5001");

    q.push(entry(6000));  // the 1001st pushes out the oldest
    EXPECT_EQ(q.size(), 1000u);
    EXPECT_EQ(q.entries().front().title, "Title 2");
    EXPECT_EQ(q.entries().back().title, "Title 6000");
    auto on_disk = read_queue_text(test::read_file(file));
    EXPECT_EQ(on_disk.size(), 1000u);
    EXPECT_EQ(on_disk.back().title, "Title 6000");
    EXPECT_TRUE(only_file(dir.path(), "q.json"));
}

// The entries 1..5 queued, and with `latest` a sixth just reported; requests carry up to
// `batch` entries. A request with a refused entry is refused; else one with a failing
// entry fails; else it delivers.
TEST(ScrobbleQueue, DrainSendsBatchesOldestFirstAndStopsAtTheFirstFailure) {
    using Requests = std::vector<std::vector<int>>;
    struct Case {
        const char* name;
        std::size_t batch;
        bool latest;
        std::map<int, SendOutcome> outcomes;  // by entry number; others are delivered
        Requests sent;
        std::vector<int> stayed;
        bool maybe_the_plays = false;  // whether the failures may be the plays' own (a server error)
    };
    const auto F = SendOutcome::Failed;
    const auto R = SendOutcome::Refused;
    const std::vector<Case> cases{
        {"one a request, third fails", 1, false, {{3, F}}, {{1}, {2}, {3}}, {3, 4, 5}},
        {"first fails", 1, false, {{1, F}}, {{1}}, {1, 2, 3, 4, 5}},
        {"pairs, third fails", 2, false, {{3, F}}, {{1, 2}, {3, 4}}, {3, 4, 5}},
        {"all in one", 50, false, {}, {{1, 2, 3, 4, 5}}, {}},
        {"the latest goes last", 4, true, {}, {{1, 2, 3, 4}, {5, 6}}, {}},
        {"the latest stays behind a failure", 2, true, {{5, F}}, {{1, 2}, {3, 4}, {5, 6}}, {5, 6}},
        {"a refused batch is offered entry by entry", 3, false, {{2, R}}, {{1, 2, 3}, {1}, {2}, {3}, {4, 5}}, {}},
        {"refused, then a failure within the retry", 3, false, {{2, R}, {3, F}}, {{1, 2, 3}, {1}, {2}, {3}}, {3, 4, 5}},
        // A queued play the service keeps failing on (a server error each time) holds back
        // neither the play just reported nor the queued ones behind it: it stays alone.
        {"one play failing holds back no other", 50, true, {{1, F}}, {{1, 2, 3, 4, 5, 6}, {6}, {1}, {2, 3, 4, 5}},
         {1}, true},
        {"failing further on, the call's plays go alone up to the failing one", 50, true, {{3, F}},
         {{1, 2, 3, 4, 5, 6}, {6}, {1}, {2}, {3}, {4, 5}}, {3}, true},
        {"a failing call of one play is not made again", 1, true, {{1, F}}, {{1}, {6}, {2}, {3}, {4}, {5}}, {1},
         true},
        {"after the kept play a failure stops the drain", 2, true, {{1, F}, {3, F}}, {{1, 2}, {6}, {1}, {2, 3}},
         {1, 2, 3, 4, 5}, true},
        {"a service failing on everything is asked once more", 50, true,
         {{1, F}, {2, F}, {3, F}, {4, F}, {5, F}, {6, F}}, {{1, 2, 3, 4, 5, 6}, {6}}, {1, 2, 3, 4, 5, 6}, true},
        // The service took plays already: it is there, and the failing call's plays go alone.
        {"after the service took plays the failing one stays alone", 2, true, {{3, F}},
         {{1, 2}, {3, 4}, {3}, {4, 5}, {6}}, {3}, true},
        {"after the service took plays a second failure stops the drain", 2, true, {{3, F}, {5, F}},
         {{1, 2}, {3, 4}, {3}, {4, 5}}, {3, 4, 5, 6}, true},
        {"without a play just reported nothing more is tried", 50, false, {{1, F}}, {{1, 2, 3, 4, 5}},
         {1, 2, 3, 4, 5}, true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        ScrobbleQueue q;
        q.attach(dir / "q.json");
        for (int i = 1; i <= 5; ++i) q.push(entry(i));
        Requests sent;
        std::vector<std::int64_t> stamps;
        auto left = q.drain(
            [&](std::span<const ScrobbleEntry> pending) {
                auto batch = pending.first(std::min(pending.size(), c.batch));
                sent.emplace_back();
                auto outcome = SendOutcome::Delivered;
                for (const auto& e : batch) {
                    int n = std::stoi(e.title.substr(6));
                    sent.back().push_back(n);
                    stamps.push_back(e.timestamp - n);
                    auto it = c.outcomes.find(n);
                    if (it == c.outcomes.end()) continue;
                    if (it->second == R || outcome == SendOutcome::Delivered) outcome = it->second;
                }
                return BatchSent{batch.size(), outcome, outcome == F && c.maybe_the_plays};
            },
            c.latest ? std::optional(entry(6)) : std::nullopt);
        EXPECT_EQ(sent, c.sent) << c.name;
        std::vector<std::string> stayed;
        for (int n : c.stayed) stayed.push_back("Title " + std::to_string(n));
        EXPECT_EQ(titles(q), stayed) << c.name;
        EXPECT_EQ(left, stayed.size()) << c.name;
        // Every entry travels with the time of its first report.
        for (auto stamp : stamps) EXPECT_EQ(stamp, 1700000000) << c.name;
        EXPECT_EQ(read_queue_text(test::read_file(dir / "q.json")).size(), stayed.size()) << c.name;
    }
}

TEST(ScrobbleQueue, DrainWithNothingQueuedWritesNothingAndAThrowingSendKeepsEverything) {
    test::TempDir dir;
    ScrobbleQueue q;
    q.attach(dir / "q.json");
    fs::remove(dir / "q.json");
    int sends = 0;
    auto deliver = [&](std::span<const ScrobbleEntry> pending) {
        return ++sends, BatchSent{pending.size(), SendOutcome::Delivered};
    };
    EXPECT_EQ(q.drain(deliver), 0u);
    EXPECT_EQ(sends, 0);
    // A new play delivered at once leaves the queue empty, on the disk too.
    EXPECT_EQ(q.drain(deliver, entry(1)), 0u);
    EXPECT_EQ(sends, 1);
    EXPECT_TRUE(read_queue_text(test::read_file(dir / "q.json")).empty());

    q.push(entry(2));
    auto boom = [](std::span<const ScrobbleEntry>) -> BatchSent { throw std::runtime_error("boom"); };
    EXPECT_THROW(q.drain(boom, entry(3)), std::runtime_error);
    EXPECT_EQ(titles(q), (std::vector<std::string>{"Title 2", "Title 3"}));
    EXPECT_EQ(read_queue_text(test::read_file(dir / "q.json")).size(), 2u);
}

// A drain of many requests may be cut short by the end of the program: what the file holds
// while a request is out is what a restart would send, the play just reported included.
TEST(ScrobbleQueue, DuringADrainTheFileHoldsWhatIsStillToGo) {
    test::TempDir dir;
    auto file = dir / "q.json";
    ScrobbleQueue q;
    q.attach(file);
    for (int i = 1; i <= 5; ++i) q.push(entry(i));
    std::vector<std::vector<std::string>> on_disk;
    auto in_pairs = [&](std::span<const ScrobbleEntry> pending) {
        std::vector<std::string> held;
        for (const auto& e : read_queue_text(test::read_file(file))) held.push_back(e.title);
        on_disk.push_back(held);
        if (on_disk.size() == 3) throw std::runtime_error("boom");
        return BatchSent{std::min<std::size_t>(pending.size(), 2), SendOutcome::Delivered};
    };
    EXPECT_THROW(q.drain(in_pairs, entry(6)), std::runtime_error);
    using T = std::vector<std::string>;
    EXPECT_EQ(on_disk, (std::vector<T>{{"Title 1", "Title 2", "Title 3", "Title 4", "Title 5", "Title 6"},
                                       {"Title 3", "Title 4", "Title 5", "Title 6"},
                                       {"Title 5", "Title 6"}}));
    // The request that threw may or may not have gone out: its plays stay.
    EXPECT_EQ(titles(q), (T{"Title 5", "Title 6"}));
    EXPECT_EQ(read_queue_text(test::read_file(file)).size(), 2u);
}

TEST(ScrobbleQueue, FailedSaveKeepsTheEntriesAndThePreviousFile) {
    test::TempDir dir;
    auto file = dir / "q.json";
    ScrobbleQueue q;
    q.attach(file);
    q.push(entry(1));
    // A folder in the temporary file's place cannot be opened for writing (also by root).
    fs::create_directory(dir / "q.json.tmp");
    test::CapturedLogs logs;
    q.push(entry(2));
    logs.finish();
    EXPECT_NE(logs.err.find("[queue] could not persist " + file.string() + ": "), std::string::npos) << logs.err;
    EXPECT_EQ(q.size(), 2u);
    EXPECT_EQ(read_queue_text(test::read_file(file)).size(), 1u);
}

namespace {

// Whether a child process that attaches a queue to `file`, runs `use` on it and is then
// killed (if `use` has not been killed already) ended by that signal.
template <class Use>
bool killed_after(const fs::path& file, Use&& use) {
    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ScrobbleQueue q;
        q.attach(file);
        use(q);
        ::kill(::getpid(), SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status);
}

}  // namespace

TEST(ScrobbleQueue, AProcessKilledRightAfterAPushKeepsItsQueue) {
    test::TempDir dir;
    auto file = dir / "q.json";
    ASSERT_TRUE(killed_after(file, [](ScrobbleQueue& q) {
        for (int i = 1; i <= 3; ++i) q.push(entry(i));
    }));
    ScrobbleQueue next;
    next.attach(file);
    EXPECT_EQ(titles(next), (std::vector<std::string>{"Title 1", "Title 2", "Title 3"}));
    EXPECT_TRUE(only_file(dir.path(), "q.json"));
}

// The window closed or the session ended right after a track: the program ends while the
// request of the play just reported is out, and the next start still has it to send.
TEST(ScrobbleQueue, AProgramEndingWhileAPlayIsBeingSentKeepsThatPlay) {
    for (const bool queued_before : {false, true}) {
        SCOPED_TRACE(queued_before ? "behind a queued play" : "alone");
        test::TempDir dir;
        auto file = dir / "q.json";
        ASSERT_TRUE(killed_after(file, [&](ScrobbleQueue& q) {
            if (queued_before) q.push(entry(1));
            (void)q.drain([](std::span<const ScrobbleEntry>) -> BatchSent {
                ::kill(::getpid(), SIGKILL);
                ::_exit(0);
            }, entry(2));
        }));
        ScrobbleQueue next;
        next.attach(file);
        EXPECT_EQ(titles(next), queued_before ? (std::vector<std::string>{"Title 1", "Title 2"})
                                              : (std::vector<std::string>{"Title 2"}));
    }
}

// Plays of another account wait through a drain: never offered, kept in their place on the
// disk at every point of it (also when it is cut short), and back in front of what stays.
// A play whose account is not known goes to whoever drains.
TEST(ScrobbleQueue, ADrainSendsOnlyTheDrainingAccountsPlays) {
    test::TempDir dir;
    auto file = dir / "q.json";
    auto of = [](int n, std::optional<std::string> account) {
        auto e = entry(n);
        e.account = std::move(account);
        return e;
    };
    {
        // The file form: "account" last, only when known, and read back.
        std::deque<ScrobbleEntry> two{of(1, "lastfm:ann"), of(2, std::nullopt)};
        EXPECT_EQ(write_queue_text(two),
                  R"([{"artist":"Artist 1","title":"Title 1","album":null,"timestamp":1700000001,"duration":null,)"
                  R"("account":"lastfm:ann"},)"
                  R"({"artist":"Artist 2","title":"Title 2","album":null,"timestamp":1700000002,"duration":null}])");
        auto back = read_queue_text(write_queue_text(two));
        EXPECT_EQ(back[0].account, "lastfm:ann");
        EXPECT_EQ(back[1].account, std::nullopt);
        EXPECT_THROW(read_queue_text(R"([{"artist":"a","title":"t","timestamp":1,"account":3}])"), Error);
    }
    ScrobbleQueue q;
    q.attach(file);
    q.push(of(1, "ann"));
    q.push(of(2, std::nullopt));
    q.push(of(3, "ann"));
    q.push(of(4, "bob"));
    std::vector<std::vector<std::string>> offered, on_disk;
    auto send = [&](std::span<const ScrobbleEntry> pending) {
        offered.emplace_back();
        for (const auto& e : pending.first(1)) offered.back().push_back(e.title);
        on_disk.emplace_back();
        for (const auto& e : read_queue_text(test::read_file(file))) on_disk.back().push_back(e.title);
        if (offered.size() == 2) throw std::runtime_error("the program ends");
        return BatchSent{1, SendOutcome::Delivered};
    };
    using T = std::vector<std::string>;
    EXPECT_THROW(q.drain(send, of(5, "bob"), std::string("bob")), std::runtime_error);
    EXPECT_EQ(offered, (std::vector<T>{{"Title 2"}, {"Title 4"}}));
    EXPECT_EQ(on_disk, (std::vector<T>{{"Title 1", "Title 3", "Title 2", "Title 4", "Title 5"},
                                       {"Title 1", "Title 3", "Title 4", "Title 5"}}));
    EXPECT_EQ(titles(q), (T{"Title 1", "Title 3", "Title 4", "Title 5"}));

    offered.clear();
    auto deliver = [&](std::span<const ScrobbleEntry> pending) {
        offered.emplace_back();
        for (const auto& e : pending) offered.back().push_back(e.title);
        return BatchSent{pending.size(), SendOutcome::Delivered};
    };
    EXPECT_EQ(q.drain(deliver, of(6, "ann"), std::string("ann")), 2u);
    EXPECT_EQ(offered, (std::vector<T>{{"Title 1", "Title 3", "Title 6"}}));
    EXPECT_EQ(titles(q), (T{"Title 4", "Title 5"}));
    EXPECT_EQ(read_queue_text(test::read_file(file)).size(), 2u);
}
