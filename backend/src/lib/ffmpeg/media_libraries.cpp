/*
 * Loads FFmpeg and Chromaprint at run time and hands out tables of their functions. The first call
 * of ffmpeg() or chromaprint() opens that set's libraries, looks up each function and keeps the
 * outcome, table or error text, for later calls. A library or symbol that cannot be found thus
 * surfaces as a LibraryError on use, not as a failure to start the program. Names for tests have
 * to be set before the set is first opened, because opening fixes them.
 */
#include "lib/ffmpeg/media_libraries.hpp"

#include <dlfcn.h>

#include <array>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace mavelin::media {

namespace {

// Length of g_test_names, which index_of indexes without a check, so the values of Library must
// stay below it.
constexpr std::size_t kLibraries = 5;

std::size_t index_of(Library library) noexcept { return static_cast<std::size_t>(library); }

// The two sets opened apart, and the libraries of each.
enum class Set { ffmpeg, chromaprint };
Set set_of(Library library) noexcept { return library == Library::chromaprint ? Set::chromaprint : Set::ffmpeg; }

// Guards both arrays below, which an opening thread and set_soname_for_tests may reach at once.
std::mutex g_names_mutex;
std::array<std::optional<std::string>, kLibraries> g_test_names;
// Indexed by Set. An entry turns true when the first name of the set is asked for, and stays so
// even if the opening then fails.
std::array<bool, 2> g_set_opened{};

// FFmpeg versions every exported function with its library's name and major version;
// Chromaprint versions none.
std::string version_tag(Library library) {
    switch (library) {
        case Library::avutil: return "LIBAVUTIL_" + std::to_string(LIBAVUTIL_VERSION_MAJOR);
        case Library::swresample: return "LIBSWRESAMPLE_" + std::to_string(LIBSWRESAMPLE_VERSION_MAJOR);
        case Library::avcodec: return "LIBAVCODEC_" + std::to_string(LIBAVCODEC_VERSION_MAJOR);
        case Library::avformat: return "LIBAVFORMAT_" + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
        case Library::chromaprint: return {};
    }
    return {};
}

// The name to open; from here on the set's names are fixed.
std::string name_to_open(Library library) {
    // The mark and the lookup share one lock, so a test name is either seen here or refused by
    // set_soname_for_tests. Asking for avutil's name already fixes those of all four FFmpeg
    // libraries.
    std::lock_guard lock(g_names_mutex);
    g_set_opened[static_cast<std::size_t>(set_of(library))] = true;
    if (const auto& name = g_test_names[index_of(library)]) return *name;
    return soname(library);
}

// One library, opened for the rest of the process: the tables point into it.
class Opened {
public:
    // The members are filled before the body runs, as fail() builds its message from set_ and the
    // body from name_. There is no destructor that closes handle_, so resolved pointers outlive
    // this object.
    Opened(Library library, const char* set) : set_(set), name_(name_to_open(library)), tag_(version_tag(library)) {
        // RTLD_NOW: a dependency that lacks a function fails here, not at its first call.
        handle_ = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            // dlerror may return null, and a std::string must not be built from that.
            const char* e = ::dlerror();
            fail(e ? e : name_ + ": cannot be opened");
        }
    }

    template <class F>
    void resolve(F& slot, const char* symbol) const {
        // With a tag, only the function of the major version in the headers is accepted, even if
        // the opened file exports the same name under another version. Chromaprint's empty tag
        // takes the plain lookup.
        void* p = tag_.empty() ? ::dlsym(handle_, symbol) : ::dlvsym(handle_, symbol, tag_.c_str());
        if (!p) {
            // The loader's own text names the file by its path; this names it as it was asked for.
            (void)::dlerror();
            fail(name_ + ": undefined symbol: " + symbol + (tag_.empty() ? "" : ", version " + tag_));
        }
        // The type comes from the slot alone and nothing checks it against the library, so the
        // table's declaration has to match the real function.
        slot = reinterpret_cast<F>(p);
    }

private:
    // The text ends up as, for example, "FFmpeg not available (reason)"; open_once catches it and
    // keeps it.
    [[noreturn]] void fail(const std::string& why) const {
        throw LibraryError(std::string(set_) + " not available (" + why + ")");
    }

    const char* set_;
    std::string name_;
    std::string tag_;
    void* handle_ = nullptr;
};

// Fills the table library by library. The first failure throws, and the partly filled table is
// dropped, so callers get a complete table or none.
FfmpegFunctions open_ffmpeg() {
    constexpr const char* kSet = "FFmpeg";
    FfmpegFunctions f{};
    const Opened avutil(Library::avutil, kSet);
    avutil.resolve(f.av_strerror, "av_strerror");
    avutil.resolve(f.av_log_set_level, "av_log_set_level");
    avutil.resolve(f.av_malloc, "av_malloc");
    avutil.resolve(f.av_free, "av_free");
    avutil.resolve(f.av_freep, "av_freep");
    avutil.resolve(f.av_dict_get, "av_dict_get");
    avutil.resolve(f.av_dict_free, "av_dict_free");
    avutil.resolve(f.av_frame_alloc, "av_frame_alloc");
    avutil.resolve(f.av_frame_free, "av_frame_free");
    avutil.resolve(f.av_frame_unref, "av_frame_unref");
    avutil.resolve(f.av_channel_layout_default, "av_channel_layout_default");
    avutil.resolve(f.av_channel_layout_copy, "av_channel_layout_copy");
    avutil.resolve(f.av_channel_layout_uninit, "av_channel_layout_uninit");
    avutil.resolve(f.av_rescale, "av_rescale");
    avutil.resolve(f.av_rescale_q, "av_rescale_q");

    const Opened swresample(Library::swresample, kSet);
    swresample.resolve(f.swr_alloc_set_opts2, "swr_alloc_set_opts2");
    swresample.resolve(f.swr_set_matrix, "swr_set_matrix");
    swresample.resolve(f.swr_init, "swr_init");
    swresample.resolve(f.swr_free, "swr_free");
    swresample.resolve(f.swr_get_out_samples, "swr_get_out_samples");
    swresample.resolve(f.swr_convert, "swr_convert");

    // The av_packet functions belong to libavcodec despite their av_ prefix; looked up through
    // avutil they would be asked for with the wrong version tag.
    const Opened avcodec(Library::avcodec, kSet);
    avcodec.resolve(f.avcodec_find_decoder, "avcodec_find_decoder");
    avcodec.resolve(f.avcodec_get_name, "avcodec_get_name");
    avcodec.resolve(f.avcodec_alloc_context3, "avcodec_alloc_context3");
    avcodec.resolve(f.avcodec_free_context, "avcodec_free_context");
    avcodec.resolve(f.avcodec_parameters_to_context, "avcodec_parameters_to_context");
    avcodec.resolve(f.avcodec_open2, "avcodec_open2");
    avcodec.resolve(f.avcodec_send_packet, "avcodec_send_packet");
    avcodec.resolve(f.avcodec_receive_frame, "avcodec_receive_frame");
    avcodec.resolve(f.avcodec_flush_buffers, "avcodec_flush_buffers");
    avcodec.resolve(f.av_packet_alloc, "av_packet_alloc");
    avcodec.resolve(f.av_packet_free, "av_packet_free");
    avcodec.resolve(f.av_packet_unref, "av_packet_unref");
    avcodec.resolve(f.av_packet_get_side_data, "av_packet_get_side_data");
    avcodec.resolve(f.av_packet_unpack_dictionary, "av_packet_unpack_dictionary");

    // The avio functions that IoContext depends on are exported by libavformat too, so they are
    // resolved here.
    const Opened avformat(Library::avformat, kSet);
    avformat.resolve(f.avformat_alloc_context, "avformat_alloc_context");
    avformat.resolve(f.avformat_open_input, "avformat_open_input");
    avformat.resolve(f.avformat_find_stream_info, "avformat_find_stream_info");
    avformat.resolve(f.avformat_close_input, "avformat_close_input");
    avformat.resolve(f.av_find_input_format, "av_find_input_format");
    avformat.resolve(f.av_find_best_stream, "av_find_best_stream");
    avformat.resolve(f.av_read_frame, "av_read_frame");
    avformat.resolve(f.av_seek_frame, "av_seek_frame");
    avformat.resolve(f.avio_alloc_context, "avio_alloc_context");
    avformat.resolve(f.avio_context_free, "avio_context_free");
    avformat.resolve(f.avio_read, "avio_read");
    avformat.resolve(f.avio_seek, "avio_seek");

    // Failures reach callers as error texts; FFmpeg's own console chatter is not wanted.
    f.av_log_set_level(AV_LOG_QUIET);
    return f;
}

ChromaprintFunctions open_chromaprint() {
    ChromaprintFunctions f{};
    const Opened chromaprint(Library::chromaprint, "Chromaprint");
    chromaprint.resolve(f.chromaprint_new, "chromaprint_new");
    chromaprint.resolve(f.chromaprint_free, "chromaprint_free");
    chromaprint.resolve(f.chromaprint_start, "chromaprint_start");
    chromaprint.resolve(f.chromaprint_feed, "chromaprint_feed");
    chromaprint.resolve(f.chromaprint_finish, "chromaprint_finish");
    chromaprint.resolve(f.chromaprint_get_raw_fingerprint, "chromaprint_get_raw_fingerprint");
    chromaprint.resolve(f.chromaprint_dealloc, "chromaprint_dealloc");
    return f;
}

// What the one opening of a set gave: its table, or why there is none.
template <class Functions>
struct Outcome {
    // Empty exactly when the opening failed; error then holds the text that functions_of throws.
    std::optional<Functions> functions;
    std::string error;
};

// Only a LibraryError becomes a lasting outcome. Another exception, such as std::bad_alloc, passes
// through and leaves the caller's static uninitialised, so the next call tries again.
template <class Functions>
Outcome<Functions> open_once(Functions (*open)()) {
    try {
        return {open(), {}};
    } catch (const LibraryError& e) {
        return {std::nullopt, e.what()};
    }
}

template <class Functions>
const Functions& functions_of(const Outcome<Functions>& outcome) {
    // Each call after a failed opening throws a new exception with the kept text, without trying
    // the libraries again.
    if (!outcome.functions) throw LibraryError(outcome.error);
    return *outcome.functions;
}

}  // namespace

const FfmpegFunctions& ffmpeg() {
    // The language runs this initialiser once: threads that arrive during it wait for its result.
    // The returned reference points into this static, so callers may keep it instead of copying
    // the table.
    static const Outcome<FfmpegFunctions> outcome = open_once(&open_ffmpeg);
    return functions_of(outcome);
}

const ChromaprintFunctions& chromaprint() {
    // A static of its own, so a missing Chromaprint leaves ffmpeg() usable, and the other way
    // round.
    static const Outcome<ChromaprintFunctions> outcome = open_once(&open_chromaprint);
    return functions_of(outcome);
}

// Runs both first openings ahead of need. A caller that comes while one is still in progress waits
// for it in the static's initialisation instead of opening the set a second time.
void preload_in_background() noexcept {
    try {
        // A failure is kept for the first use to report; one set's does not stop the other.
        std::thread([] {
            // An exception that left the thread's function would terminate the process.
            try {
                (void)ffmpeg();
            } catch (...) {
            }
            try {
                (void)chromaprint();
            } catch (...) {
            }
        }).detach();
    } catch (const std::system_error&) {
        // Without a thread of its own the first use opens them.
    }
}

// The major version is taken from the headers this was compiled with, so the opened library
// matches the declared function types: a header major of N gives "libavcodec.so.N".
std::string soname(Library library) {
    switch (library) {
        case Library::avutil: return "libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR);
        case Library::swresample: return "libswresample.so." + std::to_string(LIBSWRESAMPLE_VERSION_MAJOR);
        case Library::avcodec: return "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);
        case Library::avformat: return "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
        case Library::chromaprint: return "libchromaprint.so." + std::to_string(CHROMAPRINT_VERSION_MAJOR);
    }
    return {};
}

// Replaces the file name only; version_tag still asks for the headers' major version. The refusal
// goes by set: after ffmpeg() has run, a name for avformat throws, while one for chromaprint is
// accepted until that set is opened.
void set_soname_for_tests(Library library, std::string name) {
    std::lock_guard lock(g_names_mutex);
    if (g_set_opened[static_cast<std::size_t>(set_of(library))])
        throw std::logic_error("the library's set is already open");
    g_test_names[index_of(library)] = std::move(name);
}

}  // namespace mavelin::media
