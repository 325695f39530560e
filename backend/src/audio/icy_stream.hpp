#pragma once
// An ICY radio response body: audio bytes with a metadata block after every `metaint`
// of them (one length byte L, then 16 × L bytes of "StreamTitle='…';" text). The splitter
// takes the body in pieces of any size and hands out the audio and the complete blocks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace mavelin::audio {

// What the response headers say about the in-band metadata; values that are not plain
// visible ASCII count as absent.
struct IcyHeaders {
    std::optional<std::uint64_t> metaint;  // none also for "0", which would mean no audio at all
    std::optional<std::string> station;    // "icy-name", trimmed
    std::optional<std::string> genre;      // "icy-genre", trimmed
};
IcyHeaders read_icy_headers(const net::Response& head);

// "mp3", "aac", "ogg" or "flac" from a Content-Type, by the first substring that matches.
std::optional<std::string> radio_format_hint(std::string_view content_type);

class IcySplitter {
public:
    explicit IcySplitter(std::optional<std::uint64_t> metaint) noexcept
        : metaint_(metaint.value_or(0)), left_(metaint_) {}

    // Splits one body piece: `audio(std::string_view)` gets the audio runs in order and
    // `block(std::string_view)` each complete metadata block (raw bytes; blocks of length
    // 0 are skipped). Either returning false stops at once; feed then answers false.
    template <class Audio, class Block>
    bool feed(std::string_view piece, Audio&& audio, Block&& block) {
        if (metaint_ == 0) return piece.empty() || audio(piece);
        while (!piece.empty()) {
            switch (phase_) {
                case Phase::Audio: {
                    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, piece.size()));
                    if (!audio(piece.substr(0, n))) return false;
                    piece.remove_prefix(n);
                    left_ -= n;
                    if (left_ == 0) phase_ = Phase::Length;
                    break;
                }
                case Phase::Length: {
                    const auto length = static_cast<unsigned char>(piece.front());
                    piece.remove_prefix(1);
                    meta_.clear();
                    meta_left_ = 16u * length;
                    if (meta_left_ == 0) {
                        restart();
                    } else {
                        phase_ = Phase::Meta;
                    }
                    break;
                }
                case Phase::Meta: {
                    const auto n = std::min(meta_left_, piece.size());
                    meta_.append(piece.substr(0, n));
                    piece.remove_prefix(n);
                    meta_left_ -= n;
                    if (meta_left_ == 0) {
                        restart();
                        if (!block(std::string_view(meta_))) return false;
                    }
                    break;
                }
            }
        }
        return true;
    }

private:
    enum class Phase { Audio, Length, Meta };
    void restart() noexcept {
        phase_ = Phase::Audio;
        left_ = metaint_;
    }

    std::uint64_t metaint_;
    std::uint64_t left_;
    Phase phase_ = Phase::Audio;
    std::string meta_;
    std::size_t meta_left_ = 0;
};

}  // namespace mavelin::audio
