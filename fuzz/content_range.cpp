// A Content-Range value is a server's text: whatever it holds, its first offset and total
// are read without a fault, and a value written from them reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mavelin::net;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto first = content_range_first(text);
    const auto total = content_range_total(text);
    if (first && total) {
        const std::string again = "bytes " + std::to_string(*first) + "-" + std::to_string(*first) + "/" + std::to_string(*total);
        if (content_range_first(again) != first || content_range_total(again) != total) std::abort();
    }
    return 0;
}
