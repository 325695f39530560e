#pragma once
// FFmpeg and Chromaprint, opened with the dynamic loader at their first use rather than
// linked: a program that decodes nothing before its first answer does not pay for
// mapping and relocating them (and the hundred-odd libraries they pull in) at every
// exec. The wrappers in lib/ffmpeg/ and lib/chromaprint/ reach the libraries only
// through the tables below; each pointer has the type of the function the build's
// headers declare, and is looked up by the sonames and symbol versions of those headers'
// major versions. Nothing here knows about audio.
#include <string>

#include <chromaprint.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "core/error.hpp"

namespace mavelin::media {

// A library or one of its functions the dynamic loader could not find; what() names the
// library and carries the loader's own message.
class LibraryError : public mavelin::Error {
public:
    using mavelin::Error::Error;
};

enum class Library { avutil, swresample, avcodec, avformat, chromaprint };

struct FfmpegFunctions {
    // libavutil
    decltype(&::av_strerror) av_strerror;
    decltype(&::av_log_set_level) av_log_set_level;
    decltype(&::av_malloc) av_malloc;
    decltype(&::av_free) av_free;
    decltype(&::av_freep) av_freep;
    decltype(&::av_dict_get) av_dict_get;
    decltype(&::av_dict_free) av_dict_free;
    decltype(&::av_frame_alloc) av_frame_alloc;
    decltype(&::av_frame_free) av_frame_free;
    decltype(&::av_frame_unref) av_frame_unref;
    decltype(&::av_channel_layout_default) av_channel_layout_default;
    decltype(&::av_channel_layout_copy) av_channel_layout_copy;
    decltype(&::av_channel_layout_uninit) av_channel_layout_uninit;
    decltype(&::av_rescale) av_rescale;
    decltype(&::av_rescale_q) av_rescale_q;
    // libswresample
    decltype(&::swr_alloc_set_opts2) swr_alloc_set_opts2;
    decltype(&::swr_set_matrix) swr_set_matrix;
    decltype(&::swr_init) swr_init;
    decltype(&::swr_free) swr_free;
    decltype(&::swr_get_out_samples) swr_get_out_samples;
    decltype(&::swr_convert) swr_convert;
    // libavcodec
    decltype(&::avcodec_find_decoder) avcodec_find_decoder;
    decltype(&::avcodec_get_name) avcodec_get_name;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
    decltype(&::avcodec_free_context) avcodec_free_context;
    decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context;
    decltype(&::avcodec_open2) avcodec_open2;
    decltype(&::avcodec_send_packet) avcodec_send_packet;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame;
    decltype(&::avcodec_flush_buffers) avcodec_flush_buffers;
    decltype(&::av_packet_alloc) av_packet_alloc;
    decltype(&::av_packet_free) av_packet_free;
    decltype(&::av_packet_unref) av_packet_unref;
    decltype(&::av_packet_get_side_data) av_packet_get_side_data;
    decltype(&::av_packet_unpack_dictionary) av_packet_unpack_dictionary;
    // libavformat
    decltype(&::avformat_alloc_context) avformat_alloc_context;
    decltype(&::avformat_open_input) avformat_open_input;
    decltype(&::avformat_find_stream_info) avformat_find_stream_info;
    decltype(&::avformat_close_input) avformat_close_input;
    decltype(&::av_find_input_format) av_find_input_format;
    decltype(&::av_find_best_stream) av_find_best_stream;
    decltype(&::av_read_frame) av_read_frame;
    decltype(&::av_seek_frame) av_seek_frame;
    decltype(&::avio_alloc_context) avio_alloc_context;
    decltype(&::avio_context_free) avio_context_free;
    decltype(&::avio_read) avio_read;
    decltype(&::avio_seek) avio_seek;
};

struct ChromaprintFunctions {
    decltype(&::chromaprint_new) chromaprint_new;
    decltype(&::chromaprint_free) chromaprint_free;
    decltype(&::chromaprint_start) chromaprint_start;
    decltype(&::chromaprint_feed) chromaprint_feed;
    decltype(&::chromaprint_finish) chromaprint_finish;
    decltype(&::chromaprint_get_raw_fingerprint) chromaprint_get_raw_fingerprint;
    decltype(&::chromaprint_dealloc) chromaprint_dealloc;
};

// FFmpeg's libavutil, libswresample, libavcodec and libavformat, opened at the first call
// on any thread; a caller meanwhile waits for that opening and shares its outcome, so each
// library is looked for once per process. Throws LibraryError when a library or a function
// is missing, at every call (the outcome is kept). Once a call has returned, no later one
// throws: code that runs only on what an earlier call made (destructors, noexcept
// accessors) may call it freely.
const FfmpegFunctions& ffmpeg();
// The same for libchromaprint, apart from FFmpeg: playback does not depend on it.
const ChromaprintFunctions& chromaprint();

// Opens both sets on a thread of its own, at most once per process, and returns at once.
// A failure is kept for the first use to report.
void preload_in_background() noexcept;

// The name the dynamic loader is asked for, e.g. "libavcodec.so.59".
std::string soname(Library library);
// For tests: `library` is looked for as `name` (which the loader finds as it finds any
// soname, or as a path). Throws std::logic_error once its set has been opened.
void set_soname_for_tests(Library library, std::string name);

}  // namespace mavelin::media
