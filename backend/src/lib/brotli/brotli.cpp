/*
 * Feeds a complete Brotli stream held in memory through libbrotlidec's streaming decoder,
 * collecting the output piece by piece in a string until the decoder reports the end.
 */
#include "lib/brotli/brotli.hpp"

#include <memory>

#include <brotli/decode.h>

namespace mavelin::brotli {

std::string decompress(std::string_view compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) throw Error("brotli: out of memory");

    std::string out;
    // The decoder advances next_in and lowers avail_in itself, so each turn of the loop resumes
    // where the last one stopped.
    auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    size_t avail_in = compressed.size();
    char buffer[64 * 1024];
    for (;;) {
        auto* next_out = reinterpret_cast<uint8_t*>(buffer);
        size_t avail_out = sizeof buffer;
        BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                              &next_out, nullptr);
        // Appended before the result is looked at, because the final call can deliver bytes
        // together with SUCCESS.
        out.append(buffer, sizeof buffer - avail_out);
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (avail_in != 0) throw Error("brotli: trailing bytes after the stream");
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
                // All input was offered from the first call, so a wish for more means the stream
                // is cut short; empty input ends here too.
                throw Error("brotli: truncated stream");
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                throw Error(std::string("brotli: ") +
                            BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
        }
    }
}

}  // namespace mavelin::brotli
