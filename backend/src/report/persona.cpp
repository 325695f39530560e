/*
 * Builds the report's listener persona by joining fixed German texts from a table with the figures
 * the predictor computes. predicted_persona asks the predictor, has persona_row look up the texts
 * and then adds the numbers; when the predictor throws an Error, it returns nothing.
 */
#include "report/sections.hpp"

namespace mavelin::report::sections {

namespace {
struct PersonaTexts {
    const char* key;
    const char* name;
    const char* description;
    const char* icon;
};
// In the order of the persona values.
constexpr std::array<PersonaTexts, 6> kPersonas{{
    {"EarlyBird", "Frühaufsteher", "Du hörst am liebsten morgens Musik", "\u2600\uFE0F"},
    {"WorkdayListener", "Alltags-Hörer", "Musik begleitet deinen Arbeitstag", "\U0001F4BC"},
    {"NightOwl", "Nachteule", "Abends und nachts läuft bei dir die Musik", "\U0001F319"},
    {"AllDayListener", "Dauerhörer", "Bei dir läuft den ganzen Tag Musik", "\U0001F3A7"},
    {"WeekendWarrior", "Wochenend-Warrior", "Am Wochenende hörst du am meisten", "\U0001F389"},
    {"Unknown", "Noch unbekannt", "Hör mehr Musik, damit wir dich kennenlernen", "\u2753"},
}};
}  // namespace

// The enum value is the table index, so a new persona needs its row at the same position. A value
// past the end takes the last row, which must therefore stay "Unknown". Only the texts are set
// here.
ReportPersona persona_row(ml::ListenerPersona p) {
    const auto i = static_cast<std::size_t>(p);
    const auto& t = kPersonas.at(i < kPersonas.size() ? i : kPersonas.size() - 1);
    ReportPersona r;
    r.key = t.key;
    r.name = t.name;
    r.description = t.description;
    r.icon = t.icon;
    return r;
}

std::optional<ReportPersona> predicted_persona(ml::MusicPredictor& predictor) {
    ml::PredictionStats s;
    try {
        s = ml::predictor_stats(predictor);
    } catch (const Error&) {
        // Why the prediction failed is not the report's business: it shows the fallback.
        return std::nullopt;
    }
    // Must come before the assignments below, since it returns a fresh record without the figures.
    ReportPersona r = persona_row(s.persona);
    r.confidence = s.confidence;
    r.peak_hour = s.peak_hour;
    r.peak_weekday = s.peak_weekday;
    r.avg_session_minutes = s.avg_session_length;
    return r;
}

}  // namespace mavelin::report::sections
