#include "server/sink_compatibility.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "audio/builtin_decoder.hpp"
#include "core/ascii.hpp"
#include "net/http_client.hpp"

namespace mavelin::server {

namespace {
struct KindFormats {
    std::string_view kind;
    std::initializer_list<std::string_view> extensions;
    // The highest sample rate the kind plays (0: no limit known). Sonos and AirPlay
    // receivers stop at 48 kHz, Cast receivers at 96 kHz: a file above stays silent there.
    std::uint32_t max_rate;
    // The most channels the kind plays (0: no limit). The network players are stereo
    // devices that refuse a 5.1 or 7.1 file rather than fold it; the transcoded stream
    // goes out folded into two channels.
    std::uint16_t max_channels;
};
const std::array<KindFormats, 5>& kinds() {
    static const std::array<KindFormats, 5> table{{
        {"local", {"mp3", "flac", "wav", "ogg", "oga", "opus", "m4a", "mp4", "aac", "aiff", "aif", "wma"}, 0, 0},
        {"sonos", {"mp3", "flac", "wav", "aac", "m4a", "alac", "ogg", "aiff"}, 48000, 2},
        {"chromecast", {"mp3", "aac", "flac", "wav", "ogg", "m4a"}, 96000, 2},
        {"dlna", {"mp3", "aac", "flac", "wav", "m4a"}, 0, 2},
        {"airplay", {"mp3", "aac", "m4a", "wav", "alac"}, 48000, 2},
    }};
    return table;
}

// The codec inside a container file that the kind does not play, by its word in the
// kinds' lists (FFmpeg's name where it has none); none when the kind plays it or the
// extension alone decides. An .m4a or .mp4 file holds AAC or Apple Lossless, an .ogg
// file Vorbis, FLAC or Opus, a WAV or AIFF file integer samples or ADPCM, floats or MP3
// frames. The players take a container's usual codecs only; a file sent to them with
// another stays silent.
std::optional<std::string> unplayed_inner_codec(const KindFormats& k, std::string_view ext,
                                                const audio::BuiltinStreamInfo& stream) {
    using Codec = ffmpeg::AudioDecoder::CodecKind;
    const auto unless_listed = [&](std::string_view word) -> std::optional<std::string> {
        if (std::find(k.extensions.begin(), k.extensions.end(), word) != k.extensions.end()) return std::nullopt;
        return std::string(word);
    };
    if (ext == "m4a" || ext == "mp4") {
        if (stream.codec == Codec::aac) return unless_listed("aac");
        if (stream.codec == Codec::alac) return unless_listed("alac");
        return stream.codec_name;
    }
    if (ext == "ogg" || ext == "oga") {
        if (stream.codec == Codec::vorbis) return unless_listed("ogg");
        if (stream.codec == Codec::flac) return unless_listed("flac");
        return stream.codec_name;
    }
    if (ext == "wav" || ext == "aiff" || ext == "aif") {
        // Integer samples of up to 24 bits, as every player's WAV and AIFF take them.
        for (std::string_view pcm : {"pcm_u8", "pcm_s8", "pcm_s16le", "pcm_s16be", "pcm_s24le", "pcm_s24be"})
            if (stream.codec_name == pcm) return std::nullopt;
        return stream.codec_name;
    }
    return std::nullopt;
}

// A file named after one codec that holds another: downloads come as an .mp3 of AAC in
// MP4 now and then, and the player, told it gets MP3, stays silent. FFmpeg's name of the
// codec found, or none when it is the named one.
std::optional<std::string> misnamed_codec(std::string_view ext, const audio::BuiltinStreamInfo& stream) {
    using Codec = ffmpeg::AudioDecoder::CodecKind;
    const auto unless = [&](Codec named) -> std::optional<std::string> {
        if (stream.codec == named) return std::nullopt;
        return stream.codec_name;
    };
    if (ext == "mp3") return unless(Codec::mp3);
    if (ext == "flac") return unless(Codec::flac);
    if (ext == "aac") return unless(Codec::aac);
    return std::nullopt;
}
}  // namespace

SinkFormatSupport sink_format_support(std::string_view kind, std::string_view path) {
    SinkFormatSupport out;
    const KindFormats* k = nullptr;
    for (const auto& entry : kinds())
        if (entry.kind == kind) k = &entry;
    if (!k) {
        out.reason = fmt::format("unbekannter Sink-Typ: {}", kind);
        return out;
    }
    out.file_extension = file_extension_lower(path);
    for (auto e : k->extensions) {
        out.supported_codecs.emplace_back(e);
        if (e == out.file_extension) out.supported = true;
    }
    // This computer plays whatever its decoders open. For a network player the headers
    // are read, for what the extension cannot tell; a file that cannot be read keeps the
    // table's answer.
    const auto stream =
        out.supported && kind != "local" ? audio::builtin_stream_info(std::string(path)) : std::nullopt;
    const auto inner = stream ? unplayed_inner_codec(*k, out.file_extension, *stream) : std::nullopt;
    const auto misnamed = stream ? misnamed_codec(out.file_extension, *stream) : std::nullopt;
    if (misnamed) {
        out.supported = false;
        out.reason = fmt::format("Datei '.{}' enthält {} — Transcoding-Fallback nötig", out.file_extension, *misnamed);
    } else if (inner) {
        out.supported = false;
        out.reason = fmt::format("Gerät unterstützt '.{}' nicht nativ — Transcoding-Fallback nötig", *inner);
    } else if (stream && k->max_channels && stream->channels > k->max_channels) {
        out.supported = false;
        out.reason = fmt::format("Gerät spielt {} Kanäle nicht nativ — Transcoding-Fallback nötig", stream->channels);
    } else if (stream && k->max_rate && stream->sample_rate > k->max_rate) {
        out.supported = false;
        out.reason = fmt::format("Gerät spielt {} Hz nicht nativ — Transcoding-Fallback nötig", stream->sample_rate);
    } else if (out.supported)
        out.reason = "Format wird nativ unterstützt";
    else if (!out.file_extension.empty())
        out.reason = fmt::format("Gerät unterstützt '.{}' nicht nativ — Transcoding-Fallback nötig", out.file_extension);
    else
        out.reason = "Kein Dateisuffix — wahrscheinlich bereits eine Stream-URL";
    return out;
}

}  // namespace mavelin::server
