/*
 * Computes a raw Chromaprint fingerprint from 16-bit samples, calling the library through the
 * function table that media::chromaprint() hands out. One context lives as long as the object and
 * carries the state between calls: start, then feed as often as needed, then finish, then raw. A
 * step the library refuses becomes an Error.
 */
#include "lib/chromaprint/fingerprinter.hpp"

#include <fmt/format.h>

#include "lib/ffmpeg/media_libraries.hpp"

namespace mavelin::chromaprint {

namespace {
// A library that cannot be opened fails the fingerprint as any step of it does.
const media::ChromaprintFunctions& library() {
    try {
        return media::chromaprint();
    } catch (const media::LibraryError& e) {
        throw Error(e.what());
    }
}
}  // namespace

// unique_ptr calls this for a non-null context only, so the constructor has already opened the
// library by then.
void Fingerprinter::Free::operator()(ChromaprintContext* c) const noexcept { media::chromaprint().chromaprint_free(c); }

Fingerprinter::Fingerprinter() : ctx_(library().chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT)) {
    if (!ctx_) throw Error("could not create the fingerprinter");
}

void Fingerprinter::start(std::uint64_t rate, std::uint64_t channels) {
    // The range check comes before the casts: a rate above the int maximum would otherwise reach
    // the library as a different number.
    if (rate > 0x7fffffff || channels > 0x7fffffff ||
        !media::chromaprint().chromaprint_start(ctx_.get(), static_cast<int>(rate), static_cast<int>(channels)))
        throw Error(fmt::format("cannot start at {} Hz with {} channels", rate, channels));
}

void Fingerprinter::feed(std::span<const std::int16_t> samples) {
    const auto& cp = media::chromaprint();
    // One feed call takes an int count; feed in slices that fit.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    // With 2^30 + 5 samples the first call takes 2^30 and the second 5; an empty span makes no
    // call.
    for (std::size_t off = 0; off < samples.size(); off += kSlice) {
        const auto n = std::min(kSlice, samples.size() - off);
        if (!cp.chromaprint_feed(ctx_.get(), samples.data() + off, static_cast<int>(n)))
            throw Error("feeding the samples failed");
    }
}

void Fingerprinter::finish() {
    if (!media::chromaprint().chromaprint_finish(ctx_.get())) throw Error("finishing the fingerprint failed");
}

std::vector<std::uint32_t> Fingerprinter::raw() const {
    const auto& cp = media::chromaprint();
    std::uint32_t* raw = nullptr;
    int size = 0;
    const bool ok = cp.chromaprint_get_raw_fingerprint(ctx_.get(), &raw, &size);
    std::vector<std::uint32_t> out;
    if (ok && size > 0) out.assign(raw, raw + size);
    // The array was allocated by the library, so its own deallocator frees it, after the copy is
    // made.
    if (raw) cp.chromaprint_dealloc(raw);
    return out;
}

}  // namespace mavelin::chromaprint
