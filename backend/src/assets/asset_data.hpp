#pragma once
// The generated half of the asset table (written by cmake/EmbedAssets.cmake into the
// build folder). Only asset_table.cpp and the tests read it.
#include <span>
#include <string_view>

#include "assets/asset_table.hpp"

namespace mavelin::assets::generated {

// Every built file, sorted by path.
std::span<const Asset> table() noexcept;

// One inline <script> element of an HTML file: hex SHA-256 of the element's text.
struct InlineScript {
    std::string_view html_path;
    std::string_view sha256;
};
std::span<const InlineScript> inline_scripts() noexcept;

}  // namespace mavelin::assets::generated
