#pragma once
// A thin RAII layer over Chromaprint: one fingerprinter with the library's default
// algorithm, fed interleaved signed 16-bit samples, giving the raw fingerprint. Chromaprint
// reports failures without a text, so each Error names the step that failed. The library
// is opened at the first fingerprinter (lib/ffmpeg/media_libraries.hpp). Not thread-safe
// per object; separate objects may run on separate threads.
#include <chromaprint.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace mavelin::chromaprint {

class Error : public mavelin::Error {
public:
    using mavelin::Error::Error;
};

class Fingerprinter {
public:
    // Throws Error("could not create the fingerprinter"), or Error with the dynamic loader's
    // message when the library cannot be opened.
    Fingerprinter();
    // Starts a fingerprint of audio at `rate` Hz with `channels` channels (the library
    // downmixes and resamples by itself). Throws Error("cannot start at R Hz with C channels").
    void start(std::uint64_t rate, std::uint64_t channels);
    // Throws Error("feeding the samples failed").
    void feed(std::span<const std::int16_t> samples);
    // Throws Error("finishing the fingerprint failed").
    void finish();
    // The raw fingerprint after finish(); empty when the library has none.
    std::vector<std::uint32_t> raw() const;

private:
    struct Free {
        void operator()(ChromaprintContext* c) const noexcept;
    };
    std::unique_ptr<ChromaprintContext, Free> ctx_;
};

}  // namespace mavelin::chromaprint
