#pragma once
// The decoded bytes of an asset, for a host that cannot pass the stored encoding on.
#include <string>

#include "assets/asset_table.hpp"

namespace mavelin::assets {

// The file's own bytes. Decodes again on every call (nothing is cached). Throws
// brotli::Error when the stored bytes do not decode.
std::string decoded_body(const Asset& asset);

}  // namespace mavelin::assets
