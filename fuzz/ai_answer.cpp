// A chat model's answer is any text at all: reading it gives exactly one suggestion per
// path, each for its own path, in order.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ai/metadata_suggestions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> paths{"/0", "/1", "/2"};
    auto out = mavelin::ai::parse_ai_results(std::string_view(reinterpret_cast<const char*>(data), size), paths);
    if (out.size() != paths.size()) std::abort();
    for (std::size_t i = 0; i < out.size(); ++i)
        if (out[i].path != paths[i]) std::abort();
    (void)mavelin::dump(mavelin::json(out));
    return 0;
}
