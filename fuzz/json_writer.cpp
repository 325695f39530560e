// Every text the system sends is written by our own JSON writer, from tag texts and paths
// that may hold any bytes: whatever the bytes, it must write what the reader library writes
// (invalid UTF-8 replaced the same way). The input becomes strings, keys and numbers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mavelin::json value = mavelin::json::array();
    mavelin::json object = mavelin::json::object();
    // Pieces separated by 0xFE; a piece of eight bytes also counts as a double's bits.
    std::size_t start = 0;
    for (std::size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != 0xFE) continue;
        std::string piece(reinterpret_cast<const char*>(data) + start, i - start);
        if (piece.size() == sizeof(double)) {
            double d;
            std::memcpy(&d, piece.data(), sizeof d);
            value.push_back(d);
        }
        object[piece] = piece;
        value.push_back(std::move(piece));
        start = i + 1;
    }
    value.push_back(std::move(object));
    if (mavelin::dump(value) != value.dump(-1, ' ', false, mavelin::json::error_handler_t::replace)) std::abort();
    return 0;
}
