#pragma once
// The stored form of the feature lists (chroma, MFCC and the like): a JSON array of
// numbers as text. The reader exists because the feature store reads tens of thousands
// of rows at a time and needs no general JSON value for them.
#include <string_view>
#include <vector>

namespace mavelin::ml {

// Appends the numbers of a JSON array text (JSON white space and number grammar, nothing
// else) to `out`, each narrowed to single precision. Returns false, with `out` back at its
// old size, for any other text and for a number whose single-precision value is not
// finite. Never throws except for allocation.
bool read_feature_array(std::string_view text, std::vector<float>& out);

// The same in double precision, for readers that keep the stored values unnarrowed.
bool read_number_array(std::string_view text, std::vector<double>& out);

// The uniform pitch-class distribution (12 values of 1/12, C to B): the chroma of a
// listener whose tracks have no usable features.
std::vector<double> uniform_chroma();

}  // namespace mavelin::ml
