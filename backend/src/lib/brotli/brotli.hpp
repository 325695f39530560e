#pragma once
// Thin wrapper of libbrotlidec: one-shot decoding of a complete stream.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace mavelin::brotli {

class Error : public mavelin::Error {
public:
    using mavelin::Error::Error;
};

// Decodes a whole Brotli stream. Throws brotli::Error (with the decoder's own message)
// for corrupt or truncated input.
std::string decompress(std::string_view compressed);

}  // namespace mavelin::brotli
