#pragma once
// The one spelling of a track's title, artist, album or genre that the statistics keep. Players,
// the phone API and tag editors hand these texts over as the tags hold them: with blanks
// at either end, an accent composed or decomposed, a NUL terminator and what follows it.
// Each of these made one artist two entries in the rankings, which group by the stored
// text. Letter case is left as given: the lists that ignore case do so on reading.
#include <optional>
#include <string>
#include <string_view>

namespace mavelin::stats {

// `text` cut at its first NUL, without Unicode white space at either end, in composed
// (NFC) form; none when nothing is left (a blank name is no name, as in the library).
std::optional<std::string> stored_track_name(std::string_view text);
std::optional<std::string> stored_track_name(const std::optional<std::string>& text);

}  // namespace mavelin::stats
