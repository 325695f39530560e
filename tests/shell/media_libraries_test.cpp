// FFmpeg and Chromaprint are opened at their first use: the program maps neither at exec,
// opens both in the background once set-up is done, and a library it cannot open fails the
// file it was asked to decode or fingerprint, with the library's name.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "audio/audio_source.hpp"
#include "audio/quillet_bridge.hpp"
#include "lib/ffmpeg/media_libraries.hpp"
#include "server/stream_registry.hpp"
#include "stats/fingerprint.hpp"
#include "support/audio_fixtures.hpp"
#include "support/browser_program.hpp"
#include "support/child_process.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

using namespace mavelin;

namespace {

std::string maps_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/maps");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

const media::Library kAllLibraries[] = {media::Library::avutil, media::Library::swresample, media::Library::avcodec,
                                        media::Library::avformat, media::Library::chromaprint};

struct MissingCase {
    const char* name;
    media::Library library;
    std::string replacement;
    std::string play_error;   // how opening the file fails; empty: it opens
    std::string print_error;  // how fingerprinting it fails
    std::string stream_error;  // how handing it to a network target fails; empty: it is handed
};

// Runs in a death test's child, a process of its own: the libraries are looked for once per
// process. Exits 0 when every answer is the expected one, else 1 with what came instead.
[[noreturn]] void check_missing_library(const MissingCase& c) {
    std::string wrong;
    {
        test::TempDir dir;
        const auto path = (dir / "tone.wav").string();
        std::vector<float> samples(22050 * 3);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.5f * std::sin(0.06f * static_cast<float>(i));
        test::write_wav_samples(path, samples, 22050, 1);
        media::set_soname_for_tests(c.library, c.replacement);
        // The run-time decoding library, tried when the built-in decoder fails, opens FFmpeg
        // for itself; without it the built-in decoder's answer is the one that stands.
        audio::set_quillet_library_path((dir / "absent" / "libquillet.so").string());
        // The outcome of the one opening is kept: a second file is told the same.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            auto source = audio::open_audio_source(path);
            const std::string opened = source.ok() ? "opened" : source.error();
            if (c.play_error.empty() ? !source.ok() : opened.rfind(c.play_error, 0) != 0)
                wrong += "attempt " + std::to_string(attempt) + ", open: " + opened + "\n";
            auto print = stats::compute_audio_fingerprint(path);
            const std::string printed = print.ok() ? "fingerprinted" : print.error();
            if (printed.rfind(c.print_error, 0) != 0)
                wrong += "attempt " + std::to_string(attempt) + ", fingerprint: " + printed + "\n";
            auto streamed = server::validate_streamable_path(path);
            const std::string handed = streamed.ok() ? "handed" : streamed.error();
            if (c.stream_error.empty() ? !streamed.ok() : handed.rfind(c.stream_error, 0) != 0)
                wrong += "attempt " + std::to_string(attempt) + ", stream: " + handed + "\n";
        }
    }
    std::fputs(wrong.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(wrong.empty() ? 0 : 1);
}

}  // namespace

TEST(MediaLibraries, ALibraryThatCannotBeOpenedFailsTheFileWithItsName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string no_codecs = "FFmpeg not available (libavcodec-absent.so.59: cannot open shared object file";
    const std::string no_demuxers = "FFmpeg not available (" + media::soname(media::Library::avutil) +
                                    ": undefined symbol: avformat_alloc_context";
    const MissingCase cases[] = {
        // A network target is told why nothing can be streamed, not that the file is no media.
        {"libavcodec missing", media::Library::avcodec, "libavcodec-absent.so.59", "Failed to decode: " + no_codecs,
         "Failed to decode: " + no_codecs, "Audio kann nicht dekodiert werden: " + no_codecs},
        {"a function of libavformat missing", media::Library::avformat, media::soname(media::Library::avutil),
         "Failed to decode: " + no_demuxers, "Failed to decode: " + no_demuxers,
         "Audio kann nicht dekodiert werden: " + no_demuxers},
        // Playback and streaming do not depend on the fingerprinter's library.
        {"libchromaprint missing", media::Library::chromaprint, "libchromaprint-absent.so.1", "",
         "chromaprint: Chromaprint not available (libchromaprint-absent.so.1: cannot open shared object file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(check_missing_library(c), testing::ExitedWithCode(0), "");
    }
}

TEST(MediaLibraries, TheProgramMapsThemOnlyAfterSetUp) {
    test::TempDir dir;
    auto env = test::browser_program_env(dir);
    env["MAVELIN_DATA_DIR"] = (dir / "db").string();
    env["MAVELIN_HTTP_PORT"] = "0";
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
    test::ChildProcess p({test::browser_program_path()}, env);
    const auto line = p.read_line(60000);
    ASSERT_TRUE(line.has_value()) << p.err();
    const auto address = test::front_end_address(*line);
    ASSERT_TRUE(address.has_value()) << *line;

    // The address line comes before set-up: what is mapped now came with the exec.
    std::string maps = maps_of(p.pid());
    for (const auto library : kAllLibraries) {
        const auto name = "/" + media::soname(library);
        EXPECT_EQ(maps.find(name), std::string::npos) << name;
    }

    bool answered = false;
    test::wait_until([&] { return answered = test::post_ipc(address->port, address->token, "storage_status").first == 200u; },
                     test::kProgramPatience);
    ASSERT_TRUE(answered) << p.err();
    // Opened in the background, one after the other: wait for the last.
    auto all_mapped = [&] {
        maps = maps_of(p.pid());
        for (const auto library : kAllLibraries)
            if (maps.find("/" + media::soname(library)) == std::string::npos) return false;
        return true;
    };
    EXPECT_TRUE(test::wait_until(all_mapped, test::kProgramPatience)) << maps;

    p.signal(SIGTERM);
    const auto code = p.wait(30000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << p.err();
}
