#include "report/sections.hpp"

#include <fmt/format.h>

namespace mavelin::report::sections {

namespace {
constexpr std::array<std::string_view, 7> kWeekdayAdverbs{"montags",     "dienstags", "mittwochs", "donnerstags",
                                                          "freitags",    "samstags",  "sonntags"};

// A number as the sentence shows it, with its noun: one (as written, so 1.4 hours shown as
// "1" too) takes the singular, "1 Tag", every other number the plural, "0 Tage".
std::string counted(const std::string& shown, std::string_view one, std::string_view other) {
    return fmt::format("{} {}", shown, shown == "1" ? one : other);
}
std::string counted(std::uint64_t n, std::string_view one, std::string_view other) {
    return counted(fmt::format("{}", n), one, other);
}
}  // namespace

std::vector<std::string> narrative(const NarrativeInput& in) {
    // fmt rounds the exact binary value, so an exact half goes to the even digit.
    std::vector<std::string> out;
    const double hours = in.global.total_hours;
    if (hours > 1)
        out.push_back(fmt::format("Du hast insgesamt {} Musik gehört \u2014 das sind {:.1f} Tage reiner Hörzeit.",
                                  counted(fmt::format("{:.0f}", hours), "Stunde", "Stunden"), hours / 24.0));
    if (in.global.days_since_first_play && *in.global.days_since_first_play > 30) {
        const auto days = *in.global.days_since_first_play;
        out.push_back(fmt::format("Seit deinem ersten Track ist {} Tage her \u2014 im Schnitt {:.1f} Stunden pro Tag.",
                                  days, hours / static_cast<double>(days)));
    }
    // Without a play the peaks are no habit at all; and the fallback persona's name ("Noch
    // unbekannt") is no listener type to be "Als …" (the page tells an empty story itself).
    if (in.global.total_plays > 0) {
        const unsigned hour = in.persona.peak_hour;
        const std::string_view weekday = kWeekdayAdverbs[in.persona.peak_weekday > 6 ? 6 : in.persona.peak_weekday];
        if (in.persona.key == "Unknown")
            out.push_back(fmt::format("Du hörst am liebsten gegen {} Uhr und am häufigsten {}.", hour, weekday));
        else
            out.push_back(
                fmt::format("Als {} hörst du am liebsten gegen {} Uhr und am häufigsten {}.", in.persona.name, hour, weekday));
    }
    if (!in.top_artists.empty()) {
        const auto& a = in.top_artists.front();
        out.push_back(fmt::format("Dein Lieblings-Artist ist {} mit {} über {}.", a.name,
                                  counted(a.play_count, "Play", "Plays"), counted(a.track_count, "Track", "Tracks")));
    }
    if (!in.monthly.empty()) {
        // Newest month first: among equal plays the later entry, the older month, wins.
        const MonthlyTotal* top = &in.monthly.front();
        for (const auto& m : in.monthly)
            if (m.plays >= top->plays) top = &m;
        out.push_back(fmt::format("Dein Musik-Monat: {} mit {} und {}.", top->month, counted(top->plays, "Play", "Plays"),
                                  counted(fmt::format("{:.0f}", top->minutes), "Minute", "Minuten")));
    }
    if (in.streaks.longest > 3)
        out.push_back(fmt::format("Deine längste Hör-Streak: {} Tage am Stück. Aktuell: {}.", in.streaks.longest,
                                  counted(in.streaks.current, "Tag", "Tage")));
    if (in.sound_dna && in.sound_dna->avg_bpm && in.sound_dna->dominant_key_name)
        out.push_back(fmt::format("Deine Lieblings-Tonart ist {}. Dein Durchschnittstempo liegt bei {:.0f} BPM.",
                                  *in.sound_dna->dominant_key_name, *in.sound_dna->avg_bpm));
    return out;
}

}  // namespace mavelin::report::sections
