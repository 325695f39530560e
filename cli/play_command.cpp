// "play": one file through the output layer's default device and the built-in decoders,
// blocking until the sink has played it. No store, no play session, no interrupt handler.
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "audio/audio_source.hpp"
#include "audio/builtin_decoder.hpp"
#include "audio/byte_reader.hpp"
#include "audio/output_device.hpp"
#include "audio/pipeline.hpp"
#include "core/utf8.hpp"
#include "commands.hpp"

namespace mavelin::cli {

namespace {
constexpr std::size_t kReadBuffer = 8192;
constexpr auto kPoll = std::chrono::milliseconds(20);
}  // namespace

Result<void> run_play_command(const Args& args) {
    if (args.size() < 2) return fail("play <path>");
    const std::string& path = args[1];
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("Datei nicht gefunden: " + path);
    // The name is shown as one piece of one line: a file name may hold a line break or a
    // terminal's escape sequence.
    out_line("▶ spiele: " + printable(path));

    auto opened = audio::open_default_output(*audio::system_output_backend());
    if (!opened) return fail("Audio-Ausgabe: " + opened.error());
    auto output = std::move(opened).value();
    auto sink = output->new_sink();

    std::unique_ptr<audio::ByteReader> reader;
    try {
        reader = std::make_unique<audio::FileReader>(path);
    } catch (const std::exception& e) {
        return fail(std::string("open: ") + e.what());
    }
    std::unique_ptr<audio::Decoder> decoder;
    try {
        decoder = audio::open_builtin_decoder(std::move(reader), kReadBuffer, {.file_name = path});
    } catch (const std::exception& e) {
        return fail(std::string("decode: ") + e.what());
    }
    sink->append(audio::decoder_stage(audio::AudioSource(audio::AudioSource::Kind::builtin, std::move(decoder))));
    // A device that goes away never drains the sink; waiting on would hang for good.
    while (sink->len() > 0) {
        if (output->device_lost()) return fail("Audio-Ausgabe: Ausgabegerät verloren");
        std::this_thread::sleep_for(kPoll);
    }
    return {};
}

}  // namespace mavelin::cli
