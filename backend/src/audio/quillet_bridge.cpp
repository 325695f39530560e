#include "audio/quillet_bridge.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <dlfcn.h>

#include "audio/metadata.hpp"
#include "audio/text_util.hpp"
#include "core/utf8.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "platform/own_folder.hpp"

namespace mavelin::audio {

namespace {

std::mutex g_path_mutex;
std::optional<std::string> g_path_override;

std::vector<std::string> default_candidates() {
    {
        std::lock_guard lock(g_path_mutex);
        if (g_path_override) return {*g_path_override};
    }
    auto folder = platform::own_folder();
    if (folder.empty()) return {};
    return {(folder / "libquillet.so").string()};
}

constexpr std::string_view kUnavailable = "FFmpeg decoder not available (";

// What a read answered below 0 says; noexcept, as the decoder reads in next_block.
std::optional<std::string> read_failure_text(std::int32_t code) noexcept {
    // FFmpeg's codes for an error of the operating system are its number negated; its own
    // codes are tags far below those.
    constexpr std::int32_t kLastOsError = 4095;
    try {
        if (code >= -kLastOsError) return os_error_text(-code);
        return "FFmpeg read failed (" + std::to_string(code) + ")";
    } catch (...) {
        return std::nullopt;
    }
}

std::string unavailable_text(const QuilletLibrary& lib) { return std::string(kUnavailable) + lib.error + ")"; }

template <class F>
bool bind(void* module, const char* name, F& out) {
    void* sym = ::dlsym(module, name);
    if (!sym) return false;
    out = reinterpret_cast<F>(sym);
    return true;
}

}  // namespace

QuilletLibrary load_quillet_library(const std::vector<std::string>& candidates) {
    QuilletLibrary lib;
    lib.error = "no FFmpeg decoder for this platform";
    for (const auto& path : candidates) {
        // An absolute path: the dynamic loader searches nowhere else.
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* e = ::dlerror();
            lib.error = path + ": " + (e ? e : "cannot load");
            continue;
        }
        QuilletFunctions f;
        const char* missing = nullptr;
        if (!bind(module, "quillet_open", f.open)) missing = "quillet_open";
        else if (!bind(module, "quillet_sample_rate", f.sample_rate)) missing = "quillet_sample_rate";
        else if (!bind(module, "quillet_channels", f.channels)) missing = "quillet_channels";
        else if (!bind(module, "quillet_duration_us", f.duration_us)) missing = "quillet_duration_us";
        else if (!bind(module, "quillet_bit_rate", f.bit_rate)) missing = "quillet_bit_rate";
        else if (!bind(module, "quillet_tag", f.tag)) missing = "quillet_tag";
        else if (!bind(module, "quillet_read", f.read)) missing = "quillet_read";
        else if (!bind(module, "quillet_seek", f.seek)) missing = "quillet_seek";
        else if (!bind(module, "quillet_close", f.close)) missing = "quillet_close";
        if (missing) {
            ::dlclose(module);
            lib.error = path + ": undefined symbol: " + missing;
            continue;
        }
        lib.functions = f;
        lib.error.clear();
        return lib;
    }
    return lib;
}

const QuilletLibrary& quillet_library() {
    static const QuilletLibrary lib = [] {
        QuilletLibrary l = load_quillet_library(default_candidates());
        if (!l.functions) log::error("[quillet] not available: {}", l.error);
        return l;
    }();
    return lib;
}

void set_quillet_library_path(std::string path) {
    std::lock_guard lock(g_path_mutex);
    g_path_override = std::move(path);
}

bool failed_for_want_of_quillet(std::string_view error) {
    const QuilletLibrary& lib = quillet_library();
    return !lib.functions && error.find(unavailable_text(lib)) != std::string_view::npos;
}

bool failed_before_quillet_was_there(std::string_view error) {
    // Whatever kept the library away then (another folder, a missing symbol of an older
    // copy), the text began the same.
    return quillet_library().functions && error.find(kUnavailable) != std::string_view::npos;
}

Result<QuilletHandle> quillet_open_handle(std::string_view path) {
    const QuilletLibrary& lib = quillet_library();
    if (!lib.functions) return fail(unavailable_text(lib));
    if (path.find('\0') != std::string_view::npos) return fail("path contains a NUL byte");
    std::string p(path);
    char err[256] = {};
    void* h = lib.functions->open(p.c_str(), err, sizeof err);
    if (!h) {
        err[sizeof err - 1] = '\0';
        return fail("FFmpeg: " + utf8_lossy(std::string_view(err, std::strlen(err))));
    }
    return QuilletHandle(*lib.functions, h);
}

std::optional<Duration> duration_from_us(std::int64_t us) noexcept {
    if (us < 1) return std::nullopt;
    return std::chrono::seconds(us / 1000000) + std::chrono::nanoseconds((us % 1000000) * 1000);
}

Result<std::unique_ptr<QuilletDecoder>> QuilletDecoder::open(std::string_view path) {
    auto h = quillet_open_handle(path);
    if (!h) return fail(h.error());
    return from_handle(std::move(h).value());
}

Result<std::unique_ptr<QuilletDecoder>> QuilletDecoder::from_handle(QuilletHandle handle) {
    std::uint16_t channels = handle.fns().channels(handle.get());
    std::uint32_t rate = handle.fns().sample_rate(handle.get());
    if (channels == 0 || rate == 0) return fail("FFmpeg: no audio format");  // handle closes here
    std::unique_ptr<QuilletDecoder> d(new QuilletDecoder(std::move(handle)));
    d->channels_ = channels;
    d->sample_rate_ = rate;
    d->duration_ = duration_from_us(d->handle_.fns().duration_us(d->handle_.get()));
    d->buffer_.assign(static_cast<std::size_t>(channels) * 4096, 0.0f);
    return d;
}

std::span<const float> QuilletDecoder::next_block() noexcept {
    if (position_ < filled_) {
        auto rest = std::span<const float>(buffer_).subspan(position_, filled_ - position_);
        position_ = filled_;
        return rest;
    }
    if (ended_) return {};
    std::int32_t frames = handle_.fns().read(handle_.get(), buffer_.data(), 4096);
    if (frames < 1) {
        ended_ = true;
        position_ = filled_ = 0;
        // 0 is the end of the track; below it the file failed a read, which the player must
        // not take for an end.
        if (frames < 0) read_failure_ = read_failure_text(frames);
        return {};
    }
    // Never trust the library past the buffer it was given.
    filled_ = std::min<std::size_t>(static_cast<std::size_t>(frames) * channels_, buffer_.size());
    position_ = filled_;
    return std::span<const float>(buffer_).first(filled_);
}

void QuilletDecoder::seek(Duration position) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(position);
    auto nanos = (position - secs).count();
    std::int64_t us = secs.count() * 1000000 + nanos / 1000;
    std::int32_t rc = handle_.fns().seek(handle_.get(), us);
    if (rc < 0) throw Error("FFmpeg seek failed (" + std::to_string(rc) + ")");
    ended_ = false;
    read_failure_.reset();
    position_ = filled_ = 0;
}

std::optional<std::string> quillet_tag_value(const QuilletHandle& handle, const char* key) {
    return tag_text_value(handle.fns().tag(handle.get(), key));
}

std::optional<std::string> tag_text_value(const char* v) {
    if (!v) return std::nullopt;
    std::string text = trim(utf8_lossy(std::string_view(v, std::strlen(v))));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> genre_tag_value(const char* v) {
    std::optional<std::string> text = tag_text_value(v);
    if (!text) return text;
    // "Rock;Pop" is Rock; a first field left empty (";Pop") gives way to the next.
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t cut = std::min(rest.find(';'), rest.size());
        if (const std::string_view g = trim_view(rest.substr(0, cut)); !g.empty()) return std::string(g);
        rest.remove_prefix(std::min(cut + 1, rest.size()));
    }
    return std::nullopt;
}

namespace {
std::optional<std::uint32_t> parse_u32(std::string_view s) noexcept {
    s = trim_view(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}
}  // namespace

std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>> split_track_number(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return {parse_u32(text), std::nullopt};
    std::string_view rest = text.substr(slash + 1);
    auto next = rest.find('/');
    if (next != std::string_view::npos) rest = rest.substr(0, next);
    return {parse_u32(text.substr(0, slash)), parse_u32(rest)};
}

std::string known_date_part(std::string date) {
    while (date.size() > 4 && date.ends_with("-00")) date.resize(date.size() - 3);
    return date;
}

std::optional<std::uint32_t> year_from_date(std::string_view text) noexcept {
    size_t pos = 0;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r' ||
                                 text[pos] == '\f' || text[pos] == '\v'))
        ++pos;
    if (text.size() - pos < 4) return std::nullopt;
    std::uint32_t year = 0;
    for (size_t i = pos; i < pos + 4; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        year = year * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
    // Past the year taggers write what a strict date refuses, the year still right: a month
    // or day of "00" where it is unknown (dates taken from release databases, an ID3v2.3 TDAT
    // of "0000"), a span "2001/2002", "2001/05/03", a blank at the end. A fifth digit makes
    // it no year at all, unless the digits are the compact form of a whole date, "20030517"
    // (some taggers and rippers write it so), with or without a time after a "T".
    pos += 4;
    auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    if (digit(pos)) {
        for (size_t i = pos; i < pos + 4; ++i)
            if (!digit(i)) return std::nullopt;
        if (digit(pos + 4)) return std::nullopt;
        const int month = (text[pos] - '0') * 10 + (text[pos + 1] - '0');
        const int day = (text[pos + 2] - '0') * 10 + (text[pos + 3] - '0');
        if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    }
    // Taggers write a year of 0 where they know none; kept, it dated the album before all
    // others of its artist.
    if (year == 0) return std::nullopt;
    return year;
}

Result<QuilletTags> read_tags_quillet(std::string_view path) {
    auto opened = quillet_open_handle(path);
    if (!opened) return fail(opened.error());
    QuilletHandle h = std::move(opened).value();
    const QuilletFunctions& f = h.fns();
    QuilletTags t;
    std::int64_t br = f.bit_rate(h.get());
    if (br > 0) t.bitrate = static_cast<std::uint32_t>(std::min<std::int64_t>(br / 1000, UINT32_MAX));
    t.sample_rate = f.sample_rate(h.get());
    t.channels = f.channels(h.get());
    t.duration = duration_from_us(f.duration_us(h.get()));
    t.title = quillet_tag_value(h, "title");
    t.artist = quillet_tag_value(h, "artist");
    t.album = quillet_tag_value(h, "album");
    t.album_artist = quillet_tag_value(h, "album_artist");
    if (!t.album_artist) {
        // The album the tag reader of the other types files such a track under.
        taglib::PropertyMap implying;
        if (t.artist) implying["ARTIST"] = {*t.artist};
        if (auto flag = quillet_tag_value(h, "compilation")) implying["COMPILATION"] = {*flag};
        t.album_artist = implied_album_artist(implying);
    }
    t.genre = quillet_tag_value(h, "genre");
    t.composer = quillet_tag_value(h, "composer");
    t.comment = quillet_tag_value(h, "comment");
    if (auto date = quillet_tag_value(h, "date")) t.year = year_from_date(*date);
    if (auto track = quillet_tag_value(h, "track")) std::tie(t.track_number, t.track_total) = split_track_number(*track);
    if (auto disc = quillet_tag_value(h, "disc")) std::tie(t.disc_number, t.disc_total) = split_track_number(*disc);
    return t;
}

}  // namespace mavelin::audio
