#pragma once
// What the TagLib layer hands out, in our own types so that its users need no TagLib
// header. Text is UTF-8 throughout.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace mavelin::taglib {

// A tag's generic items by the names its format maps them to ("ALBUMARTIST",
// "REPLAYGAIN_TRACK_GAIN", ...), each with its values in the tag's order.
using PropertyMap = std::map<std::string, std::vector<std::string>>;

struct Picture {
    int type = 0;  // ID3v2 picture type; 3 is the front cover; 0 when the format has none
    std::string mime_type;  // "image/..."; empty when the tag names none and the bytes tell none
    std::vector<std::uint8_t> data;
};

// As the reader measured them; 0 where it could not tell.
struct AudioProperties {
    int length_ms = 0;
    int bitrate_kbps = 0;
    int sample_rate = 0;
    int channels = 0;
    // What the length rests on, where the reader can tell.
    enum class LengthBasis {
        // The counts in the stream's headers; for an MPEG stream without any, its size over
        // the one bit rate its frames share.
        headers,
        // An MPEG stream without a frame count (no Xing or VBRI header) whose frames differ
        // in bit rate: the stream's size over its first frame's rate, easily half or twice
        // the real length.
        first_frame,
        // Headers that count more bytes of stream than the file holds (an MP3's Xing header),
        // or a FLAC's stream info more samples than its frames reach: a download or a copy
        // cut short, whose sound ends before the length stated.
        cut_short,
        // A WAV of more than 4 GiB (RF64, or RIFF with its sizes left at their largest
        // value): the reader's 32-bit chunk sizes stop its length at 4 GiB of samples.
        past_32_bit_sizes,
        // A Xing header that counts fewer bytes of stream than the file holds: MP3s joined
        // one after another keep the first one's, which counts that one alone.
        joined,
        // Ogg streams joined one after another, each with its own headers and rate: the
        // reader's length is the last one's alone.
        chained,
    } length_basis = LengthBasis::headers;
    // The channels and rate are the fields of an MP4 sample entry, which for AAC are a
    // template (2 channels whatever the stream, 0 for a rate above 65535 Hz); the stream's
    // own are in its decoder's configuration, which the reader does not parse.
    bool format_from_template = false;
};

// The fields every tag format has.
struct BasicFields {
    std::string title;
    std::string artist;
    std::string album;
    std::string genre;
    std::string comment;
    unsigned year = 0;   // 0 when absent
    unsigned track = 0;  // 0 when absent
};

}  // namespace mavelin::taglib
