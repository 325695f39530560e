#pragma once
// Report records for the page's tests and the renderer's benchmark: one with every
// section filled to the size a long listening history gives (the aggregation's caps), and
// the record of an empty store.
#include <string>

#include "report/report_data.hpp"

namespace mavelin::test {

// Every section filled: 50 top artists, albums and tracks, 365 timeline days, a full
// heatmap, 300 scatter points, 50 last plays, 20 recommendations, clusters and moods.
// The first top tracks carry markup-like titles ("<script>alert(1)</script>",
// "</SCRIPT><b>x", "<!--<script>") and one has neither title nor artist.
report::ReportData full_report_record();

// What an empty statistics store gives: empty arrays, nullable sections null, the zero
// heatmap and the 20 empty tempo buckets.
report::ReportData empty_report_record();

// A history of one play of one track just short of an hour, a day ago, analysed: every count the page shows
// with a noun is 1 (days since the first play, the library's track, its album, the current
// streak, the top artist's track, the biggest day's and a heatmap cell's play, a hidden
// gem's play, the analysed track).
report::ReportData single_play_report_record();

}  // namespace mavelin::test
