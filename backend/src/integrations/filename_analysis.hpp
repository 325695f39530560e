#pragma once
// What a track's file name tells about it. Text work only: no file is touched and nothing
// fails. For now the analysis finds the guest artists credited behind a marker such as
// "feat." or "ft." in the file name.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mavelin::integrations {

struct FilenameAnalysis {
    // Guest names in order of appearance; empty without a marker, without a last path
    // component, or when that component is not valid UTF-8.
    std::vector<std::string> featured;
};
MAVELIN_RECORD(FilenameAnalysis, featured)

FilenameAnalysis analyze_filename(std::string_view path);

}  // namespace mavelin::integrations
