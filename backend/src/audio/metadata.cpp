#include "audio/metadata.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <limits>
#include <map>
#include <mutex>
#include <span>

#include "audio/audio_source.hpp"
#include "audio/builtin_decoder.hpp"
#include "audio/http_range_reader.hpp"
#include "audio/peer_tracks.hpp"
#include "audio/quillet_bridge.hpp"
#include "audio/tag_file.hpp"
#include "audio/text_util.hpp"
#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "integrations/filename_analysis.hpp"
#include "lib/ffmpeg/audio_decoder.hpp"
#include "sources/source_reference.hpp"

namespace mavelin::audio {

namespace {

std::optional<std::string> text_of(std::string s) {
    if (trim_view(s).empty()) return std::nullopt;
    return s;
}

std::optional<std::string> property(const taglib::PropertyMap& props, const char* key) {
    auto it = props.find(key);
    if (it == props.end() || it->second.empty()) return std::nullopt;
    return text_of(it->second.front());
}

// MP4 and ASF keep ReplayGain in items that the generic names do not cover: MP4 in freeform
// atoms, ASF (WMA) in attributes of the plain names.
std::optional<std::string> own_item(const taglib::Tag& tag, const char* name) {
    const std::string mp4 = ascii_lower(std::string("----:com.apple.iTunes:") + name);
    for (const auto& [key, texts] : tag.mp4_atoms()) {
        if (ascii_lower(key) != mp4) continue;
        if (!texts.empty()) return text_of(texts.front());
    }
    for (const auto& [key, texts] : tag.asf_attributes()) {
        if (ascii_lower(key) != name) continue;
        if (!texts.empty()) return text_of(texts.front());
    }
    return std::nullopt;
}

// An Opus comment's R128 gain: a whole number of 1/256 dB (a signed 16-bit value) toward
// -23 LUFS, on top of the output gain of the stream's header, which the decoder applies
// already. ReplayGain aims at -18 LUFS, 5 dB louder; R128 has no peaks.
std::optional<double> r128_gain_db(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view v = trim_view(*text);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    int q = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), q);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || q < -32768 || q > 32767) return std::nullopt;
    return q / 256.0 + 5.0;
}

std::optional<std::uint64_t> file_size_of(std::string_view path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(std::filesystem::path(std::string(path)), ec);
    if (ec) return std::nullopt;
    return size;
}


std::optional<std::uint32_t> positive_u32(int v) {
    if (v <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<std::string> implied_album_artist(const taglib::PropertyMap& props) {
    if (const auto it = props.find("COMPILATION"); it != props.end() && !it->second.empty()) {
        const std::string flag = ascii_lower(trim_view(it->second.front()));
        bool marked = flag == "true" || flag == "yes";
        if (!marked && !flag.empty() && flag.find_first_not_of("0123456789") == std::string::npos)
            marked = flag.find_first_not_of('0') != std::string::npos;
        if (marked) return std::string("Various Artists");
    }
    const auto artist = props.find("ARTIST");
    if (artist == props.end() || artist->second.empty()) return std::nullopt;
    const std::string_view name = artist->second.front();
    const auto credit = integrations::guest_credit_at(name);
    if (!credit) return std::nullopt;
    // "Nova (feat. Orbit)" and "Nova [ft. Orbit]" leave their bracket behind the name
    std::string_view owner = trim_view(name.substr(0, *credit));
    while (!owner.empty() && (owner.back() == '(' || owner.back() == '[')) owner = trim_view(owner.substr(0, owner.size() - 1));
    if (owner.empty() || !is_valid_utf8(owner)) return std::nullopt;
    return std::string(owner);
}

ShownTagFields shown_tag_fields(const taglib::Tag& tag) {
    const taglib::PropertyMap props = tag.properties();
    const taglib::BasicFields basic = tag.basic();
    ShownTagFields f;
    // The first value of each item, as the library's row takes it: the basic fields run an
    // item's several values together ("One Two", "Rock, Pop").
    f.title = property(props, "TITLE");
    f.artist = property(props, "ARTIST");
    f.album = property(props, "ALBUM");
    f.genre = property(props, "GENRE");
    // The date's year as the library row reads it: the tag reader's own year takes the first
    // four characters, " 200" of " 2003" and 1999 of "19990"; a date that names no year
    // ("0000", "19990") is none.
    if (auto date = property(props, "DATE"))
        f.year = year_from_date(*date);
    else
        f.year = positive_u32(static_cast<int>(std::min<unsigned>(basic.year, INT32_MAX)));
    if (auto t = property(props, "TRACKNUMBER")) std::tie(f.track_number, f.track_total) = split_track_number(*t);
    if (!f.track_number) f.track_number = positive_u32(static_cast<int>(std::min<unsigned>(basic.track, INT32_MAX)));
    return f;
}

std::optional<std::string> title_from_file_name(std::string_view path) {
    auto cut = path.find_last_of('/');
    std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return std::string(name);
}

std::optional<double> parse_gain_db(std::string_view text) {
    std::string s = ascii_lower(trim_view(text));
    while (s.size() >= 2 && s.compare(s.size() - 2, 2, "db") == 0) s.resize(s.size() - 2);
    std::string_view v = trim_view(s);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    // Taggers that format with the user's locale write a decimal comma ("-7,52 dB"); one
    // comma and no point can only be that.
    std::string number(v);
    if (const auto comma = number.find(','); comma != std::string::npos &&
                                              number.find(',', comma + 1) == std::string::npos &&
                                              number.find('.') == std::string::npos)
        number[comma] = '.';
    double d = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    // from_chars also reads "nan" and "inf", which are no gain: a NaN factor mutes the track,
    // an infinite one lifts it to the ×10 the sink volume is clamped to.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
}

namespace {

// The gains of one set of items, each looked up by its name in capitals; none unless it has
// a track or an album gain.
template <class Lookup>
std::optional<ReplayGainInfo> replaygain_of_items(const Lookup& item, bool opus) {
    auto gain = [&](const char* key) -> std::optional<double> {
        const std::optional<std::string> text = item(key);
        return text ? parse_gain_db(*text) : std::nullopt;
    };
    ReplayGainInfo rg;
    rg.track_gain = gain("REPLAYGAIN_TRACK_GAIN");
    rg.track_peak = gain("REPLAYGAIN_TRACK_PEAK");
    rg.album_gain = gain("REPLAYGAIN_ALBUM_GAIN");
    rg.album_peak = gain("REPLAYGAIN_ALBUM_PEAK");
    if (opus) {
        // Opus files carry their gains as R128 items; a ReplayGain item, where one was
        // written as well, comes first.
        if (!rg.track_gain) rg.track_gain = r128_gain_db(item("R128_TRACK_GAIN"));
        if (!rg.album_gain) rg.album_gain = r128_gain_db(item("R128_ALBUM_GAIN"));
    }
    rg.from_tags = true;
    if (!rg.track_gain && !rg.album_gain) return std::nullopt;
    return rg;
}

// The gains one tag holds.
std::optional<ReplayGainInfo> replaygain_of_tag(const taglib::Tag& tag, bool opus) {
    const taglib::PropertyMap props = tag.properties();
    return replaygain_of_items(
        [&](const char* key) {
            auto text = property(props, key);
            if (!text) text = own_item(tag, ascii_lower(key).c_str());
            return text;
        },
        opus);
}

}  // namespace

std::optional<ReplayGainInfo> read_replaygain_tags(const taglib::TagFile& file) {
    const std::optional<taglib::Tag> tag = file.chosen_tag();
    if (!tag) return std::nullopt;
    if (auto rg = replaygain_of_tag(*tag, file.is_opus())) return rg;
    // MP3Gain writes an MP3's gains into an APE tag, beside the ID3v2 tag that holds its
    // names, and so does foobar2000 where the file has one: with the primary tag alone such
    // a file played unlevelled. The gains then come whole from the first tag holding any.
    for (const taglib::Tag& other : file.tags())
        if (auto rg = replaygain_of_tag(other, file.is_opus())) return rg;
    return std::nullopt;
}

std::optional<ReplayGainInfo> read_replaygain_tags(std::string_view path) {
    // A paired device's track: the values that device read from the file's tags, which its
    // record carries; opened here, the path would lead nowhere, and the track would play
    // at the fallback gain.
    if (path.substr(0, 7) == "peer://") return peer_track_metadata(path).replaygain;
    // A music source's track, likewise, is no file under its reference: its gains come
    // with the record read through the source.
    if (sources::is_source_reference(path)) {
        auto m = get_metadata(path);
        return m ? m.value().replaygain : std::nullopt;
    }
    try {
        return read_replaygain_tags(open_tag_file(std::string(path)));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool length_wants_count(const taglib::AudioProperties& stated) noexcept {
    return stated.channels > 0 &&
           !(stated.length_ms > 0 && stated.length_basis == taglib::AudioProperties::LengthBasis::headers);
}

namespace {

// The parts of a chained Ogg file time their packets each by its own rate, which the
// demuxer does not follow; the samples the decoder gives out, all at the first part's rate,
// count them truly.
std::int64_t decoded_duration_us(ffmpeg::AudioDecoder& d) {
    std::uint64_t frames = 0;
    for (std::span<const float> block = d.next_block(); !block.empty(); block = d.next_block())
        frames += block.size() / d.channels();
    return static_cast<std::int64_t>(frames * 1000000 / d.sample_rate());
}

}  // namespace

std::optional<double> counted_length_seconds(std::string_view path, const taglib::AudioProperties& stated) {
    if (!length_wants_count(stated)) return std::nullopt;
    try {
        const bool chained = stated.length_basis == taglib::AudioProperties::LengthBasis::chained;
        ffmpeg::AudioDecoder d(ffmpeg::FormatContext::open_path(std::string(path)), chained);
        if (chained) {
            if (const std::int64_t us = decoded_duration_us(d); us > 0) return static_cast<double>(us) / 1e6;
            return std::nullopt;
        }
        // Samples of fixed size need no count: the decoder has their length from the file's
        // size (or the 64-bit sizes of RF64), where counting would read gigabytes through.
        const std::int64_t us = stated.length_basis == taglib::AudioProperties::LengthBasis::past_32_bit_sizes
                                    ? d.duration_us()
                                    : d.counted_duration_us();
        if (us > 0) return static_cast<double>(us) / 1e6;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<StreamFormat> stream_format_if_templated(std::string_view path, const taglib::AudioProperties& stated) {
    if (!stated.format_from_template) return std::nullopt;
    const auto info = builtin_stream_info(std::string(path));
    if (!info || info->channels == 0 || info->sample_rate == 0) return std::nullopt;
    return StreamFormat{info->channels, info->sample_rate};
}

std::optional<double> counted_length_if_guessed(std::string_view path) {
    try {
        ffmpeg::AudioDecoder d(ffmpeg::FormatContext::open_path(std::string(path)));
        if (!d.duration_is_estimate()) return std::nullopt;
        if (const std::int64_t us = d.counted_duration_us(); us > 0) return static_cast<double>(us) / 1e6;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

namespace {

// What the decoder measures of a file in which TagLib finds no sound: TagLib reads the fmt
// chunk of a WAV that opens "RIFF" alone, while recorders and broadcast masters write
// "RF64" or "BW64" at any length. False when the decoder cannot open it either.
bool measure_by_decoder(std::string_view path, TrackMetadata& m) {
    try {
        const ffmpeg::AudioDecoder d(ffmpeg::FormatContext::open_path(std::string(path)));
        if (d.duration_us() > 0) m.duration = static_cast<double>(d.duration_us()) / 1e6;
        if (d.bit_rate() > 0)
            m.bitrate = static_cast<std::uint32_t>(std::min<std::int64_t>(d.bit_rate() / 1000, UINT32_MAX));
        m.sample_rate = d.sample_rate();
        m.channels = static_cast<std::uint8_t>(std::min<std::uint16_t>(d.channels(), 255));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The record of what the quillet library reads of the file.
Result<TrackMetadata> quillet_metadata(std::string_view path) {
    auto q = read_tags_quillet(path);
    if (!q) return fail(q.error());
    QuilletTags& t = q.value();
    TrackMetadata m;
    m.path = std::string(path);
    m.title = t.title ? t.title : title_from_file_name(path);
    m.artist = t.artist;
    m.album = t.album;
    if (t.duration) m.duration = std::chrono::duration<double>(*t.duration).count();
    if (auto seconds = counted_length_if_guessed(path)) m.duration = *seconds;
    m.bitrate = t.bitrate;
    if (t.sample_rate) m.sample_rate = t.sample_rate;
    if (t.channels) m.channels = static_cast<std::uint8_t>(std::min<std::uint16_t>(t.channels, 255));
    m.year = t.year;
    m.genre = t.genre;
    m.track_number = t.track_number;
    m.track_total = t.track_total;
    m.disc_number = t.disc_number;
    m.disc_total = t.disc_total;
    m.album_artist = t.album_artist;
    m.composer = t.composer;
    m.comment = t.comment;
    m.file_size = file_size_of(path);
    return m;
}

Result<TrackMetadata> read_metadata(std::string_view path) {

    std::string tag_error;
    std::optional<TrackMetadata> read;
    bool measure_again = false;
    std::optional<taglib::AudioProperties> stated;
    try {
        taglib::TagFile f = open_tag_file(std::string(path));
        TrackMetadata m;
        m.path = std::string(path);
        if (const std::optional<taglib::Tag> tag = f.tag_for_fields()) {
            const taglib::PropertyMap props = tag->properties();
            ShownTagFields shown = shown_tag_fields(*tag);
            m.title = std::move(shown.title);
            m.artist = std::move(shown.artist);
            m.album = std::move(shown.album);
            m.genre = std::move(shown.genre);
            m.comment = text_of(tag->basic().comment);
            m.album_artist = property(props, "ALBUMARTIST");
            if (!m.album_artist) m.album_artist = implied_album_artist(props);
            m.composer = property(props, "COMPOSER");
            m.year = shown.year;
            m.track_number = shown.track_number;
            m.track_total = shown.track_total;
            if (!m.track_total)
                if (auto t = property(props, "TRACKTOTAL")) m.track_total = split_track_number(*t).first;
            if (auto d = property(props, "DISCNUMBER")) std::tie(m.disc_number, m.disc_total) = split_track_number(*d);
            if (!m.disc_total)
                if (auto d = property(props, "DISCTOTAL")) m.disc_total = split_track_number(*d).first;
        }
        if (!m.title) m.title = title_from_file_name(path);
        m.duration = 0.0;
        const auto ap = f.audio_properties();
        if (ap) {
            m.duration = ap->length_ms / 1000.0;
            m.bitrate = positive_u32(ap->bitrate_kbps);
            m.sample_rate = positive_u32(ap->sample_rate);
            if (ap->channels > 0) m.channels = static_cast<std::uint8_t>(std::min(ap->channels, 255));
        }
        // The file is parsed once: the gain values come from the same open file.
        m.replaygain = read_replaygain_tags(f);
        m.file_size = file_size_of(path);
        // A stream whose bytes say it is audio but in which TagLib measures none (ADTS AAC,
        // whose frame sync looks like MPEG's) is measured by the quillet library. A file
        // that TagLib only took for its extension's type (zeros, a text) is left at that.
        measure_again = (!ap || ap->channels <= 0) && f.format_by_signature();
        stated = ap;
        read = std::move(m);
    } catch (const std::exception& e) {
        tag_error = e.what();
    }
    if (read) {
        // TagLib has closed the file by now: it is never open twice at once.
        if (measure_again)
            if (auto q = quillet_metadata(path)) return q;
        // A length of 0, or half the real one, would leave every play of the track short of
        // complete in the history; one too short also starts a crossfade halfway through.
        if (stated)
            if (auto seconds = counted_length_seconds(path, *stated)) read->duration = *seconds;
        if (stated)
            if (const auto format = stream_format_if_templated(path, *stated)) {
                read->channels = static_cast<std::uint8_t>(std::min<std::uint16_t>(format->channels, 255));
                read->sample_rate = format->sample_rate;
            }
        if (!stated || stated->channels <= 0) (void)measure_by_decoder(path, *read);
        return *std::move(read);
    }

    auto q = quillet_metadata(path);
    if (!q) return fail(tag_error);
    return q;
}

// The reads of files now being read, by path. A read may take long (a file on a slow
// disk, a large file the readers have to search); the calls that come for the same file
// meanwhile wait for its answer instead of reading it again beside it.
struct ReadsInFlight {
    std::mutex mutex;
    std::map<std::string, std::shared_future<Result<TrackMetadata>>, std::less<>> running;
};

ReadsInFlight& reads_in_flight() {
    static auto* reads = new ReadsInFlight;  // never destroyed: readers may run at exit
    return *reads;
}

// A server's track, read by the decoder over ranged requests: TagLib reads only files.
Result<TrackMetadata> read_remote_metadata(std::string_view reference, std::string url) {
    constexpr std::size_t kProbeBuffer = 64 * 1024;
    try {
        auto io = std::make_unique<ffmpeg::IoContext>(std::make_unique<HttpRangeReader>(std::move(url)), kProbeBuffer);
        const std::optional<std::uint64_t> size = io->input().size();
        ffmpeg::AudioDecoder d(ffmpeg::FormatContext::open_io(std::move(io)));
        auto tag = [&](std::initializer_list<const char*> keys) -> std::optional<std::string> {
            for (const char* key : keys)
                if (auto v = tag_text_value(d.tag(key))) return v;
            return std::nullopt;
        };
        TrackMetadata m;
        m.path = std::string(reference);
        m.title = tag({"title"});
        m.artist = tag({"artist"});
        m.album = tag({"album"});
        m.genre = genre_tag_value(d.tag("genre"));
        m.comment = tag({"comment"});
        // "album artist" as several taggers write it in Vorbis comments, which the tag
        // reader of files here takes too (keys compare ignoring case)
        m.album_artist = tag({"album_artist", "albumartist", "album artist"});
        m.composer = tag({"composer"});
        if (auto date = tag({"date", "year"})) m.year = year_from_date(*date);
        if (auto t = tag({"track"})) std::tie(m.track_number, m.track_total) = split_track_number(*t);
        if (auto t = tag({"disc"})) std::tie(m.disc_number, m.disc_total) = split_track_number(*t);
        m.duration = d.duration_us() > 0 ? static_cast<double>(d.duration_us()) / 1e6 : 0.0;
        if (d.bit_rate() > 0) m.bitrate = static_cast<std::uint32_t>(std::min<std::int64_t>(d.bit_rate() / 1000, UINT32_MAX));
        m.sample_rate = d.sample_rate();
        m.channels = static_cast<std::uint8_t>(std::min<std::uint16_t>(d.channels(), 255));
        m.file_size = size;
        // The decoder names the items as the file does (an MP4's freeform atoms by their
        // last part), its keys compared ignoring case.
        m.replaygain = replaygain_of_items([&](const char* key) { return tag({key}); },
                                           std::string_view(d.codec_name()) == "opus");
        return m;
    } catch (const RefusedRead& e) {
        return fail(refused_read_error(reference, e));
    } catch (const std::exception& e) {
        return fail(std::string("Failed to read: ") + e.what());
    }
}

// What the reference's source signs for this read; the metadata keeps the reference, never
// the signed address.
Result<TrackMetadata> read_source_metadata(std::string_view reference) {
    auto address = sources::resolve_source_address(reference);
    if (!address) return fail(address.error());
    if (is_http_address(address.value())) return read_remote_metadata(reference, std::move(address).value());
    auto m = read_metadata(address.value());
    if (m) m.value().path = std::string(reference);
    return m;
}

}  // namespace

Result<TrackMetadata> get_metadata(std::string_view path) {
    if (path.substr(0, 7) == "peer://") return peer_track_metadata(path);
    if (sources::is_source_reference(path)) return read_source_metadata(path);

    auto& reads = reads_in_flight();
    std::promise<Result<TrackMetadata>> answer;
    std::shared_future<Result<TrackMetadata>> other;
    {
        std::lock_guard lock(reads.mutex);
        if (auto it = reads.running.find(path); it != reads.running.end())
            other = it->second;
        else
            reads.running.emplace(std::string(path), answer.get_future().share());
    }
    if (other.valid()) return other.get();
    auto done = [&] {
        std::lock_guard lock(reads.mutex);
        reads.running.erase(reads.running.find(path));
    };
    try {
        auto result = read_metadata(path);
        done();
        answer.set_value(result);
        return result;
    } catch (...) {
        done();
        answer.set_exception(std::current_exception());
        throw;
    }
}

}  // namespace mavelin::audio
