/*
 * Bounds a play's reported seconds by the track's length.
 */
#include "stats/played_duration.hpp"

#include <cmath>

namespace mavelin::stats {

double clamp_played_duration(double played, double total) noexcept {
    if (!std::isfinite(played) || played < 0) return 0.0;
    // With total 200, 400 stays but 401 gives 200.
    if (std::isfinite(total) && total > 0 && played > kMaxPlaysPerSession * total) return total;
    return played;
}

}  // namespace mavelin::stats
