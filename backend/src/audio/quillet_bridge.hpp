#pragma once
// The program's side of libquillet.so: loaded once per process from the running
// program's own folder, its handles wrapped as a Decoder and as a tag reader.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/audio_source.hpp"
#include "core/error.hpp"
#include "quillet.h"

namespace mavelin::audio {

// The nine bound functions, in the library's order.
struct QuilletFunctions {
    quillet_open_fn open = nullptr;
    quillet_sample_rate_fn sample_rate = nullptr;
    quillet_channels_fn channels = nullptr;
    quillet_duration_us_fn duration_us = nullptr;
    quillet_bit_rate_fn bit_rate = nullptr;
    quillet_tag_fn tag = nullptr;
    quillet_read_fn read = nullptr;
    quillet_seek_fn seek = nullptr;
    quillet_close_fn close = nullptr;
};

// Loaded (functions bound, module kept until the process ends) or unavailable (the
// error of the last failed candidate).
struct QuilletLibrary {
    std::optional<QuilletFunctions> functions;
    std::string error;
};

// Tries each candidate file in order with dlopen; the first that binds all nine
// functions wins. Writes nothing; a failed module is closed again.
QuilletLibrary load_quillet_library(const std::vector<std::string>& candidates);

// The process-wide library, loaded on first call under a once-guard (other threads
// wait). A failure is reported once on stderr as "[quillet] not available: ...".
const QuilletLibrary& quillet_library();

// True when `error`, what opening or decoding a file gave, says the library is missing: such
// a file failed for want of the library, not for what it holds, and may decode once the
// library is there.
bool failed_for_want_of_quillet(std::string_view error);
// True when `error`, stored by this or an earlier build, says the library was missing and it
// is there now: what the file gave then says nothing of it.
bool failed_before_quillet_was_there(std::string_view error);

// Replaces the candidate (by default libquillet.so in the running program's folder).
// Only before the first use; for tests.
void set_quillet_library_path(std::string path);

// An open handle with the functions that serve it; closes the handle when destroyed.
class QuilletHandle {
public:
    QuilletHandle(const QuilletFunctions& fns, void* handle) noexcept : fns_(&fns), handle_(handle) {}
    QuilletHandle(QuilletHandle&& o) noexcept : fns_(o.fns_), handle_(std::exchange(o.handle_, nullptr)) {}
    QuilletHandle& operator=(QuilletHandle&&) = delete;
    ~QuilletHandle() {
        if (handle_) fns_->close(handle_);
    }
    const QuilletFunctions& fns() const noexcept { return *fns_; }
    void* get() const noexcept { return handle_; }

private:
    const QuilletFunctions* fns_;
    void* handle_;
};

Result<QuilletHandle> quillet_open_handle(std::string_view path);

// The decoder kind over a quillet handle: reads 4096 frames at a time.
class QuilletDecoder final : public Decoder {
public:
    static Result<std::unique_ptr<QuilletDecoder>> open(std::string_view path);
    // Over an open handle; fails with "FFmpeg: no audio format" (and closes it) when
    // the handle reports 0 channels or a sample rate of 0.
    static Result<std::unique_ptr<QuilletDecoder>> from_handle(QuilletHandle handle);

    std::uint16_t channels() const noexcept override { return channels_ ? channels_ : 1; }
    std::uint32_t sample_rate() const noexcept override { return sample_rate_ ? sample_rate_ : 1; }
    std::optional<Duration> total_duration() const noexcept override { return duration_; }
    std::span<const float> next_block() noexcept override;
    // Throws mavelin::Error "FFmpeg seek failed (code)"; the buffer is kept then.
    void seek(Duration position) override;
    // The library answered a read below 0: the operating system's text for a code that is
    // one of its errors (AVERROR(e) is -e), else "FFmpeg read failed (code)".
    std::optional<std::string> read_failure() const override { return read_failure_; }

private:
    explicit QuilletDecoder(QuilletHandle handle) noexcept : handle_(std::move(handle)) {}

    QuilletHandle handle_;
    std::vector<float> buffer_;
    std::optional<Duration> duration_;
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
    std::uint32_t sample_rate_ = 0;
    std::uint16_t channels_ = 0;
    bool ended_ = false;
    std::optional<std::string> read_failure_;
};

struct QuilletTags {
    std::optional<std::string> title, artist, album, album_artist, genre, composer, comment;
    std::optional<std::uint32_t> bitrate;  // kbit/s
    std::optional<std::uint32_t> year;
    std::optional<std::uint32_t> track_number, track_total, disc_number, disc_total;
    std::optional<Duration> duration;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

Result<QuilletTags> read_tags_quillet(std::string_view path);

// The tag's text, UTF-8 repaired and trimmed; none when absent or empty.
std::optional<std::string> quillet_tag_value(const QuilletHandle& handle, const char* key);
// The same cleaning of a decoder's tag text (null when absent).
std::optional<std::string> tag_text_value(const char* value);
// A decoder's genre text read over a server: its first genre. The decoder runs the repeated
// fields of a Vorbis comment (FLAC, Ogg, Opus) together with ";", where the tag reader of
// files here takes the first field; none when no genre is left.
std::optional<std::string> genre_tag_value(const char* value);

// "3/12" -> 3 and 12; "7" -> 7 and none; a part that does not parse gives none.
std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> split_track_number(std::string_view text);

// The duration of a microsecond count; none below 1.
std::optional<Duration> duration_from_us(std::int64_t us) noexcept;

// The year of a date text, by the one rule of the player and the library: its first four
// characters, after leading white space, when they are digits other than "0000" and no
// digit follows them ("2001", "2001-05-03", "2001-00-00", "2001/2002"), save the compact
// form of a whole date ("20030517"); nullopt otherwise ("19990", "+202", "0000").
std::optional<std::uint32_t> year_from_date(std::string_view text) noexcept;

// The part of a release date that is known: catalogues and language models write the parts
// they do not know as zeros ("1999-00-00", "1999-05-00"), and a file tagged so carries a
// month and a day that do not exist.
std::string known_date_part(std::string date);

}  // namespace mavelin::audio
