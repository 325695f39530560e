#include "server/sink_compatibility.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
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
    // An .m4a or .mp4 file holds AAC or Apple Lossless; Chromecast receivers and DLNA
    // renderers play only the first (no Apple Lossless among their formats), and a file
    // sent to them as it is stays silent.
    bool plays_alac_in_mp4;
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
        {"local", {"mp3", "flac", "wav", "ogg", "oga", "opus", "m4a", "mp4", "aac", "aiff", "aif", "wma"}, true, 0, 0},
        {"sonos", {"mp3", "flac", "wav", "aac", "m4a", "alac", "ogg", "aiff"}, true, 48000, 2},
        {"chromecast", {"mp3", "aac", "flac", "wav", "ogg", "m4a"}, false, 96000, 2},
        {"dlna", {"mp3", "aac", "flac", "wav", "m4a"}, false, 0, 2},
        {"airplay", {"mp3", "aac", "m4a", "wav", "alac"}, true, 48000, 2},
    }};
    return table;
}

bool is_mp4_extension(std::string_view ext) { return ext == "m4a" || ext == "mp4"; }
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
    // The headers are read only where the kind has a limit the extension cannot tell; a
    // file that cannot be read keeps the table's answer.
    const bool alac_matters = !k->plays_alac_in_mp4 && is_mp4_extension(out.file_extension);
    const auto stream = out.supported && (alac_matters || k->max_rate || k->max_channels)
                            ? audio::builtin_stream_info(std::string(path))
                            : std::nullopt;
    if (stream && alac_matters && stream->codec == ffmpeg::AudioDecoder::CodecKind::alac) {
        out.supported = false;
        out.reason = "Gerät unterstützt '.alac' nicht nativ — Transcoding-Fallback nötig";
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
