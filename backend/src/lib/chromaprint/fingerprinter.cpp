#include "lib/chromaprint/fingerprinter.hpp"

#include <fmt/format.h>

namespace mavelin::chromaprint {

Fingerprinter::Fingerprinter() : ctx_(chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT)) {
    if (!ctx_) throw Error("could not create the fingerprinter");
}

void Fingerprinter::start(std::uint64_t rate, std::uint64_t channels) {
    if (rate > 0x7fffffff || channels > 0x7fffffff ||
        !chromaprint_start(ctx_.get(), static_cast<int>(rate), static_cast<int>(channels)))
        throw Error(fmt::format("cannot start at {} Hz with {} channels", rate, channels));
}

void Fingerprinter::feed(std::span<const std::int16_t> samples) {
    // One feed call takes an int count; feed in slices that fit.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    for (std::size_t off = 0; off < samples.size(); off += kSlice) {
        const auto n = std::min(kSlice, samples.size() - off);
        if (!chromaprint_feed(ctx_.get(), samples.data() + off, static_cast<int>(n)))
            throw Error("feeding the samples failed");
    }
}

void Fingerprinter::finish() {
    if (!chromaprint_finish(ctx_.get())) throw Error("finishing the fingerprint failed");
}

std::vector<std::uint32_t> Fingerprinter::raw() const {
    std::uint32_t* raw = nullptr;
    int size = 0;
    const bool ok = chromaprint_get_raw_fingerprint(ctx_.get(), &raw, &size);
    std::vector<std::uint32_t> out;
    if (ok && size > 0) out.assign(raw, raw + size);
    if (raw) chromaprint_dealloc(raw);
    return out;
}

}  // namespace mavelin::chromaprint
