/*
 * Checks the FFmpeg bridge from both sides. The QuilletLibrary tests use real shared libraries:
 * which symbols are exported, how loading fails, and what tags come out of a file encoded on the
 * spot. The QuilletDecoder tests put the Fake functions behind a QuilletHandle instead, so that
 * reads, seeks, errors and closing can be counted exactly. Fake keeps its state in static members
 * shared by those tests, so each one sets the values it changes and puts back those the other
 * relies on.
 */
#include "audio/quillet_bridge.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/os_error.hpp"
#include "support/audio_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace mavelin::audio {
namespace {

using test::make_with_ffmpeg;
using test::TempDir;
using test::ToneSpec;

const std::string kLibrary = std::string(MAVELIN_BINARY_DIR) + "/bin/libquillet.so";

TEST(QuilletLibrary, ExportsExactlyTheNineFunctions) {
    // nm lists the defined dynamic symbols, one per line with the name in the last column.
    // Comparing whole sets catches a symbol that leaks out as well as one that is lacking.
    FILE* p = ::popen(("nm -D --defined-only " + kLibrary).c_str(), "r");
    ASSERT_TRUE(p);
    std::set<std::string> names;
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), p)) {
        std::string l(line.data());
        while (!l.empty() && (l.back() == '\n' || l.back() == ' ')) l.pop_back();
        // Takes the text after the last space. With no space in the line, rfind gives npos, and
        // adding 1 wraps to 0, so the whole line is kept.
        names.insert(l.substr(l.rfind(' ') + 1));
    }
    // A non-zero status means nm itself failed, for example because the library is not there, and
    // the set would then say nothing about the exports.
    ASSERT_EQ(::pclose(p), 0);
    EXPECT_EQ(names, (std::set<std::string>{"quillet_open", "quillet_sample_rate", "quillet_channels",
                                            "quillet_duration_us", "quillet_bit_rate", "quillet_tag", "quillet_read",
                                            "quillet_seek", "quillet_close"}));
}

TEST(QuilletLibrary, LoadsFromTheProgramFolderAndReportsFailures) {
    EXPECT_TRUE(quillet_library().functions) << quillet_library().error;
    auto missing = load_quillet_library({"/nonexistent/libquillet.so"});
    EXPECT_FALSE(missing.functions);
    // The error starts with the path that was tried, followed by the loader's reason, whose
    // wording is left open here.
    EXPECT_EQ(missing.error.rfind("/nonexistent/libquillet.so: ", 0), 0u) << missing.error;
    // With no candidate paths there is nothing to try, so a fixed message stands in for a loader
    // error.
    auto none = load_quillet_library({});
    EXPECT_EQ(none.error, "no FFmpeg decoder for this platform");
    // A library without the nine functions is refused and closed again.
    auto wrong = load_quillet_library({"libm.so.6"});
    EXPECT_FALSE(wrong.functions);
    EXPECT_NE(wrong.error.find("quillet_open"), std::string::npos) << wrong.error;
}

TEST(QuilletLibrary, MissingLibraryIsReportedOnceAndFailsEveryOpen) {
    // A fresh process, so the once-per-process load happens inside the check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both opens must return the same error, which the child process reports through its exit
    // code. The pattern spans the child's whole error output and allows a single line, so a second
    // load attempt that logged again would fail the match.
    EXPECT_EXIT(
        {
            set_quillet_library_path("/nonexistent/libquillet.so");
            std::string a = QuilletDecoder::open("x.wma").error();
            std::string b = QuilletDecoder::open("y.wma").error();
            bool ok = a == b && a.rfind("FFmpeg decoder not available (/nonexistent/libquillet.so: ", 0) == 0;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^\\[quillet\\] not available: /nonexistent/libquillet.so: [^\n]*\n$");
}

TEST(QuilletLibrary, ReadsTagsAndProperties) {
    TempDir dir;
    // The title has spaces around it to show that tags are trimmed, and the date and track texts
    // have to be cut down to 1999 and to 3 of 12.
    ASSERT_TRUE(make_with_ffmpeg(dir / "t.wma", ToneSpec{.seconds = 2.0},
                                 "-c:a wmav2 -b:a 128k -metadata title=' Name ' -metadata artist=Who "
                                 "-metadata date=1999-05-01 -metadata track=3/12"));
    auto t = read_tags_quillet((dir / "t.wma").string());
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(t.value().title, "Name");
    EXPECT_EQ(t.value().artist, "Who");
    EXPECT_EQ(t.value().year, 1999u);
    EXPECT_EQ(t.value().track_number, 3u);
    EXPECT_EQ(t.value().track_total, 12u);
    EXPECT_EQ(t.value().sample_rate, 44100u);
    EXPECT_EQ(t.value().channels, 2);
    ASSERT_TRUE(t.value().bitrate);
    // The bit rate is in kbit/s, and the tolerance accepts 108 to 148.
    EXPECT_NEAR(*t.value().bitrate, 128, 20);  // the container adds its own overhead
    ASSERT_TRUE(t.value().duration);
    EXPECT_NEAR(std::chrono::duration<double>(*t.value().duration).count(), 2.0, 0.1);

    auto bad = read_tags_quillet((dir / "none.wma").string());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("FFmpeg: ", 0), 0u) << bad.error();
    // The explicit length of 3 keeps the NUL inside the string. A C function given this path would
    // see just "a" and could open another file, so it is refused beforehand.
    EXPECT_EQ(quillet_open_handle(std::string("a\0b", 3)).error(), "path contains a NUL byte");
}

TEST(QuilletBridge, TextHelpers) {
    using P = std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>;
    // Number and total are parsed separately, so either may be absent: "/5" has a total alone, and
    // "+4/ x" keeps the 4 though its total is no number. Anything after a second slash is ignored.
    EXPECT_EQ(split_track_number("3/12"), P(3, 12));
    EXPECT_EQ(split_track_number(" 7 "), P(7, std::nullopt));
    EXPECT_EQ(split_track_number("3/12/x"), P(3, 12));
    EXPECT_EQ(split_track_number("/5"), P(std::nullopt, 5));
    EXPECT_EQ(split_track_number("+4/ x"), P(4, std::nullopt));
    // A year needs four leading digits once white space is skipped. The compact date 20030517
    // gives 2003, but five digits such as 19990 are taken for no date at all, and a sign does not
    // count as a digit.
    EXPECT_EQ(year_from_date("1999-05-01"), 1999u);
    EXPECT_EQ(year_from_date("99"), std::nullopt);
    EXPECT_EQ(year_from_date("+202"), std::nullopt);
    EXPECT_EQ(year_from_date("19990"), std::nullopt);
    EXPECT_EQ(year_from_date(" 20030517"), 2003u);
    EXPECT_EQ(year_from_date("2001"), 2001u);
    EXPECT_EQ(year_from_date("200\xC3\xA9"), std::nullopt);
    // Zero and negative lengths mean that the duration is unknown, not that the track is empty.
    EXPECT_EQ(duration_from_us(0), std::nullopt);
    EXPECT_EQ(duration_from_us(-1), std::nullopt);
    EXPECT_EQ(duration_from_us(2500000), std::chrono::milliseconds(2500));
}

// A library stand-in that records what the decoder asks of it.
struct Fake {
    static inline std::int64_t last_seek = -1;
    static inline int reads = 0;
    static inline std::uint16_t channels = 2;
    static inline std::int32_t last_answer = 0;  // what a read answers once the frames are out
    static std::uint32_t rate(void*) { return 48000; }
    static std::uint16_t chans(void*) { return channels; }
    static std::int64_t dur(void*) { return -1; }
    static std::int32_t read(void*, float* buf, std::int32_t frames) {
        // The first two reads after a reset to 0 give data and later ones give last_answer.
        // Setting reads back to 1 therefore allows exactly one more block.
        if (reads++ >= 2) return last_answer;
        // Three frames are written whatever room was offered, so with two channels a read gives 6
        // samples, and two reads give 12.
        for (int i = 0; i < 3 * channels; ++i) buf[i] = static_cast<float>(i);
        (void)frames;
        return 3;
    }
    static std::int32_t seek(void*, std::int64_t us) {
        last_seek = us;
        // Positions beyond 10 seconds fail with -5, which gives the tests a seek error on demand.
        return us > 10'000'000 ? -5 : 0;
    }
    // The handle is really a pointer to the test's own int, so each close can be counted.
    static void close(void* h) { ++*static_cast<int*>(h); }
};

// Sets just the functions used on a handle that is already open. The entries for opening, bit rate
// and tags are not filled in.
QuilletFunctions fake_functions() {
    QuilletFunctions f;
    f.sample_rate = &Fake::rate;
    f.channels = &Fake::chans;
    f.duration_us = &Fake::dur;
    f.read = &Fake::read;
    f.seek = &Fake::seek;
    f.close = &Fake::close;
    return f;
}

TEST(QuilletDecoder, ReadsSeeksAndClosesItsHandle) {
    static const QuilletFunctions fns = fake_functions();
    int closed = 0;
    {
        Fake::reads = 0;
        auto d = QuilletDecoder::from_handle(QuilletHandle(fns, &closed));
        ASSERT_TRUE(d.ok()) << d.error();
        AudioSource s(AudioSource::Kind::quillet, std::move(d).value());
        EXPECT_FALSE(s.total_duration());
        std::vector<float> got;
        while (auto v = s.next_sample()) got.push_back(*v);
        EXPECT_EQ(got.size(), 12u);
        EXPECT_FALSE(s.next_sample());  // ended: no further reads
        // Two reads with data and one that answers 0. The extra next_sample call above must not
        // have caused a fourth.
        EXPECT_EQ(Fake::reads, 3);
        s.try_seek(std::chrono::milliseconds(2500));
        EXPECT_EQ(Fake::last_seek, 2500000);
        // The counter stood at 3, where the fake would answer the end again; at 1 it has one block
        // left to give.
        Fake::reads = 1;
        EXPECT_TRUE(s.next_sample());  // a successful seek reads again
        try {
            // 11 seconds is 11,000,000 microseconds, past the fake's limit, so the seek throws
            // with the library's code in its text.
            s.try_seek(std::chrono::seconds(11));
            FAIL();
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "FFmpeg seek failed (-5)");
        }
        EXPECT_EQ(closed, 0);
    }
    // The source owned the decoder and with it the handle, so leaving the block closes it once.
    EXPECT_EQ(closed, 1);

    Fake::channels = 0;
    auto none = QuilletDecoder::from_handle(QuilletHandle(fns, &closed));
    // Put back before the assertion, which would leave the test early on failure and hand 0
    // channels to the next one.
    Fake::channels = 2;
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "FFmpeg: no audio format");
    // A handle refused for having no channels is closed as well, which takes the count from 1 to
    // 2.
    EXPECT_EQ(closed, 2);
}

// The library answers 0 at the end of a track and below 0 where the file failed a read: the
// player stops at both, and only the second may be told to the user as a failure. A seek
// reads afresh and forgets it.
TEST(QuilletDecoder, TellsAFailedReadFromTheEnd) {
    static const QuilletFunctions fns = fake_functions();
    struct Case {
        std::int32_t answer;
        std::optional<std::string> failure;
    };
    constexpr std::int32_t kFfmpegTag = -0x41444E49;  // FFmpeg's own "invalid data" code
    // Negated errno values are turned into the system's text for them. A code outside that range
    // has no such text and is reported as a bare number.
    for (const Case& c : {Case{0, std::nullopt}, Case{-EIO, os_error_text(EIO)}, Case{-ENOTCONN, os_error_text(ENOTCONN)},
                          Case{kFfmpegTag, "FFmpeg read failed (" + std::to_string(kFfmpegTag) + ")"}}) {
        SCOPED_TRACE(c.answer);
        int closed = 0;
        Fake::reads = 0;
        Fake::last_answer = c.answer;
        auto d = QuilletDecoder::from_handle(QuilletHandle(fns, &closed));
        ASSERT_TRUE(d.ok()) << d.error();
        AudioSource s(AudioSource::Kind::quillet, std::move(d).value());
        std::size_t got = 0;
        while (s.next_sample()) ++got;
        // Samples decoded before the failure are still delivered: two blocks of 6 in each case,
        // whatever the last read answers.
        EXPECT_EQ(got, 12u);
        EXPECT_EQ(s.read_failure(), c.failure);
        s.try_seek(std::chrono::seconds(1));
        EXPECT_EQ(s.read_failure(), std::nullopt);
    }
    // The other decoder test expects 0 at the end of its data and does not set this itself.
    Fake::last_answer = 0;
}

}  // namespace
}  // namespace mavelin::audio
