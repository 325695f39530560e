// "play" into a null sink of the test's own sound server.
#include <chrono>

#include "cli_fixture.hpp"
#include "support/audio_fixtures.hpp"
#include "support/pulse_server.hpp"

namespace mavelin::cli::test {
namespace {

class PlayTest : public CliTest {
protected:
    std::map<std::string, std::string> pulse_env() {
        pulse_ = std::make_unique<mavelin::test::PulseServer>(dir.runtime_dir());
        if (!pulse_->ok()) return {};
        return pulse_->env();
    }
    std::unique_ptr<mavelin::test::PulseServer> pulse_;
};

TEST_F(PlayTest, PlaysATwoSecondWavToItsEnd) {
    auto env = pulse_env();
    ASSERT_TRUE(pulse_->ok());
    auto wav = dir / "tone.wav";
    mavelin::test::write_wav(wav, {.seconds = 2.0});
    auto started = std::chrono::steady_clock::now();
    auto r = run({"play", wav.string()}, env);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "▶ spiele: " + wav.string() + "\n");
    // Blocking until played means no earlier than the sound lasts.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_FALSE(std::filesystem::exists(own_folder()));
}

TEST_F(PlayTest, FailuresKeepTheirOrder) {
    auto env = pulse_env();
    ASSERT_TRUE(pulse_->ok());
    auto junk = dir / "junk.wav";
    mavelin::test::write_file(junk, std::string(4096, 'x'));

    auto r = run({"play"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Fehler: play <path>\n");

    r = run({"play", "/nope"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Fehler: Datei nicht gefunden: /nope\n");

    r = run({"play", junk.string()}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "▶ spiele: " + junk.string() + "\n");
    auto err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(err[0].rfind("Fehler: decode: ", 0), 0u) << err[0];

    // A folder passes the existence test and fails when it is opened.
    r = run({"play", dir.str()}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "▶ spiele: " + dir.str() + "\n");
    err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_TRUE(err[0].rfind("Fehler: open: ", 0) == 0 || err[0].rfind("Fehler: decode: ", 0) == 0) << err[0];
}

// A file name may hold a line break or a terminal's escape sequence: echoed as it is, it
// would split the line a script reads, or clear the user's screen.
TEST_F(CliTest, PlayShowsAnOddFileNameOnOneLineWithoutItsControls) {
    const std::string odd = "a\nb\x1b[2Jc\rd.wav";
    const std::string shown = "a\uFFFDb\uFFFD[2Jc\uFFFDd.wav";

    auto r = run({"play", (dir / odd).string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Fehler: Datei nicht gefunden: " + (dir / shown).string() + "\n");

    // A folder of that name passes the existence test; its echo comes before any output opens.
    std::filesystem::create_directory(dir / odd);
    mavelin::test::write_file(dir / "asound.conf", "");
    r = run({"play", (dir / odd).string()}, {{"XDG_RUNTIME_DIR", dir.runtime_dir()},
                                             {"PULSE_SERVER", "unix:/nonexistent"},
                                             {"ALSA_CONFIG_PATH", (dir / "asound.conf").string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "▶ spiele: " + (dir / shown).string() + "\n");
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
}

TEST_F(CliTest, PlayWithoutASoundServerFailsAtTheOutput) {
    auto wav = dir / "tone.wav";
    mavelin::test::write_wav(wav, {.seconds = 0.2});
    // Nor an ALSA device to fall back on.
    mavelin::test::write_file(dir / "asound.conf", "");
    auto r = run({"play", wav.string()}, {{"XDG_RUNTIME_DIR", dir.runtime_dir()},
                                          {"PULSE_SERVER", "unix:/nonexistent"},
                                          {"ALSA_CONFIG_PATH", (dir / "asound.conf").string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "▶ spiele: " + wav.string() + "\n");
    auto err = lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(err[0].rfind("Fehler: Audio-Ausgabe: ", 0), 0u) << err[0];
}

}  // namespace
}  // namespace mavelin::cli::test
