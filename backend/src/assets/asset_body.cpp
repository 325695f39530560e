/*
 * Expands "br" assets into an owned string; any other encoding is copied undecoded.
 */
#include "assets/asset_body.hpp"

#include "lib/brotli/brotli.hpp"

namespace mavelin::assets {

std::string decoded_body(const Asset& asset) {
    if (asset.encoding == "br") return brotli::decompress(asset.data);
    return std::string(asset.data);
}

}  // namespace mavelin::assets
