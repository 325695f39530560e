#pragma once
// The personal recommendation list: the predictor's ranking, filtered by the ignore list
// and damped for tracks shown in the last days so that the list changes from day to day.
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ml/predictor.hpp"

namespace mavelin::ml {

// The key under which copies of one track meet in a list (stats::duplicate_key); none for a
// track without artist or title, which is never taken for another's copy.
std::optional<std::string> copy_key(const std::optional<std::string>& artist, const std::optional<std::string>& title);

// The song the statistics row `row` of `path` names, its copy key and recorded length; none
// without a row of exactly that path (the lookup's fallbacks would take another folder's
// file of the same name for it) or without artist and title.
std::optional<std::pair<std::string, double>> song_of_row(stats::StatsDatabase& db, const std::string& path,
                                                         const std::optional<stats::TrackStatsRow>& row);

// Copies of one song met so far under one copy key, by their recorded lengths (0: unknown).
using CopiesSeen = std::map<std::string, std::vector<double>>;

// Whether a track of `key` and recorded `length` (0: unknown) is a copy of one in `seen`:
// of one key and unless both lengths are known and differ (stats::durations_agree).
bool copy_of_one_seen(const CopiesSeen& seen, const std::string& key, double length);

// The tracks the user hid from the recommendations and the songs they are (song_of_row), so
// that a list leaves out their copies too.
struct HiddenTracks {
    std::set<std::string> paths;
    CopiesSeen songs;
};
HiddenTracks hidden_tracks(stats::StatsDatabase& db, std::set<std::string> paths);

// One track of a ranking by sound: its path, the ranking's figure for it (a similarity or a
// distance) and its statistics row (stats_row_or_none).
struct SoundNeighbour {
    std::string path;
    float figure = 0.0f;
    std::optional<stats::TrackStatsRow> row;
};

// The first `asked` tracks of a ranking by sound of one track, best first, that track left
// out; fewer only when the ranking holds no more.
using SoundRanking = std::function<std::vector<std::pair<std::string, float>>(std::size_t asked)>;

// The up to `n` tracks of `ranking` that a list of tracks sounding like `path` offers: only
// tracks the store still holds analysed (a ranking in memory may be older than a purge, a
// relink or a file replaced under its name) and whose file is not certainly gone
// (relocate::is_missing_track), no copy of `path` itself and one copy of each other song
// (copy_of_one_seen), none of the `hidden` tracks (but `path` itself) nor their copies; none
// at all when the store no longer holds `path` analysed. The tracks left out give their
// places to the next ones: the ranking is asked for more until `n` are kept or it has no more.
// A store that cannot be asked which tracks it holds analysed leaves that test out.
std::vector<SoundNeighbour> offered_sound_neighbours(stats::StatsDatabase& db, std::string_view path, std::size_t n,
                                                     const HiddenTracks& hidden, const SoundRanking& ranking);

// The predictor's ranking of `limit` tracks and as many more as the user hid, without the
// hidden ones (stats::ignored_paths at the clock's time; a list that cannot be read hides
// nothing), without tracks whose file is certainly gone (relocate::is_missing_track) and with
// one copy of each track, the best ranked (tracks of one copy key whose recorded lengths are
// both known and differ are different songs): every list that recommends tracks leaves out what
// the user hid from the recommendations and what cannot play, and offers no song twice.
// At least `limit` long when the predictor ranks enough other tracks; the caller cuts.
// Throws the predictor's Error.
std::vector<ScoredTrack> predict_unhidden_tracks(MusicPredictor& p, std::size_t limit,
                                                 const ScoringClock& clock = ScoringClock::now());

// The share of its score a track keeps when it was last shown `days` whole days ago.
double shown_damping(std::int64_t days) noexcept;

// At most `limit` records. Throws the predictor's or the prediction statistics' Error.
std::vector<Prediction> for_you_recommendations(MusicPredictor& p, std::size_t limit,
                                            const ScoringClock& clock = ScoringClock::now());

}  // namespace mavelin::ml
