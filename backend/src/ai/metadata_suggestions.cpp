#include "ai/metadata_suggestions.hpp"

#include <algorithm>
#include <array>

#include "audio/metadata.hpp"
#include "audio/quillet_bridge.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace mavelin::ai {

const std::string_view kSuggestionSystemText =
    "Du bist ein präziser Musik-Metadaten-Experte. Dir wird eine nummerierte Liste von Tracks (artist, title, evtl. "
    "album) gegeben. Antworte AUSSCHLIESSLICH mit JSON dieser Form: "
    "{\"results\":[{\"index\":<n>,\"year\":<u16|null>,\"release_date\":\"YYYY-MM-DD\"|null,\"album\":<string|null>,"
    "\"genre\":<string|null>,\"confidence\":<0..1>}]}. \"year\" ist das Erstveröffentlichungsjahr des Tracks bzw. "
    "der Single. Wenn du dir bei einem Feld nicht sicher bist, setze es auf null, statt zu raten. \"confidence\" ist "
    "deine Gesamtsicherheit für diesen Track (0..1). Gib für jeden Eingabe-Index genau ein Ergebnis zurück. Keine "
    "Erklärungen, nur das JSON.";

namespace {

constexpr std::array<std::string_view, 4> kFieldNames{"year", "release_date", "album", "genre"};

AiMetadataSuggestion failed(const std::string& path, std::string error) {
    AiMetadataSuggestion s;
    s.path = path;
    s.error = std::move(error);
    return s;
}

std::string_view strip_fences(std::string_view s) {
    s = trim_unicode(s);
    while (s.starts_with("```json")) s.remove_prefix(7);
    while (s.starts_with("```")) s.remove_prefix(3);
    while (s.ends_with("```")) s.remove_suffix(3);
    return trim_unicode(s);
}

// From the first opening bracket to the last matching closing one; the whole text when
// they do not enclose anything.
std::string_view cut_json(std::string_view s) {
    const std::size_t brace = s.find('{'), bracket = s.find('[');
    const bool object = bracket == std::string_view::npos || (brace != std::string_view::npos && brace < bracket);
    const std::size_t open = object ? brace : bracket;
    const std::size_t close = s.rfind(object ? '}' : ']');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return s;
    return s.substr(open, close - open + 1);
}

// A value the answer can be read from: an object holding "results" as an array, or an
// array of objects (a note's "[0]" is none).
bool holds_results(const json& v) {
    if (v.is_array()) return std::any_of(v.begin(), v.end(), [](const json& e) { return e.is_object(); });
    if (!v.is_object()) return false;
    auto it = v.find("results");
    return it != v.end() && it->is_array();
}

// A model may write a note with brackets of its own before or after the data ("Ergebnis
// [8 Tracks]:", "confidence in {0..1}"), so the outermost brackets enclose no JSON. Then
// the first of the text's first few openings at which such a value reads is taken, what
// follows it ignored.
std::optional<json> embedded_results(std::string_view s) {
    constexpr int kOpeningsTried = 8;
    std::size_t at = s.find_first_of("{[");
    for (int tried = 0; tried < kOpeningsTried && at != std::string_view::npos; ++tried) {
        if (auto v = parse_leading(s.substr(at)); v && holds_results(*v)) return v;
        at = s.find_first_of("{[", at + 1);
    }
    return std::nullopt;
}

// The text without its outer white space. A model unsure of a value, told to answer null,
// may still write it as a word or leave blanks: taken as a value, it stood ticked in the
// table and went into the file as its album or genre.
std::optional<std::string> text_at(const json& obj, const char* key) {
    constexpr std::array<std::string_view, 5> kUnknownWords{"null", "none", "unknown", "unbekannt", "n/a"};
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    const std::string_view text = trim_unicode(it->get_ref<const std::string&>());
    const std::string lower = to_lower_unicode(text);
    if (text.empty() || std::find(kUnknownWords.begin(), kUnknownWords.end(), lower) != kUnknownWords.end())
        return std::nullopt;
    return std::string(text);
}

// A JSON integer >= 0 (written without fraction), else nothing.
std::optional<std::uint64_t> whole_number(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return std::uint64_t(it->get<std::int64_t>());
    return std::nullopt;
}

// Asked for 0..1, a model may still answer in percent (85): above 1 and up to 100 that is
// what it means; anything else outside is held to the range, as the table shows a share.
double confidence_share(double c) {
    if (c > 1 && c <= 100) c /= 100;
    return std::clamp(c, 0.0, 1.0);
}

}  // namespace

std::string wanted_fields_text(std::span<const std::string> fields) {
    std::string out;
    for (auto name : kFieldNames)
        if (std::find(fields.begin(), fields.end(), name) != fields.end()) out += (out.empty() ? "" : ", ") + std::string(name);
    if (!out.empty()) return out;
    for (auto name : kFieldNames) out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
}

std::string suggestion_user_text(std::string_view wanted, std::span<const TrackLine> tracks) {
    // A broken file's tag may hold kilobytes (a lyric as the title): its start names the
    // track, and sent whole it would crowd the instructions or the answer out of a local
    // model's context.
    constexpr std::size_t kValueChars = 200;
    const auto value = [](const std::string& v) { return std::string(utf8_prefix(v, kValueChars)); };
    std::string out = "Gewünschte Felder: " + std::string(wanted) + ".\nTracks:\n";
    for (std::size_t i = 0; i < tracks.size(); ++i)
        out += std::to_string(i) + ": artist=\"" + value(tracks[i].artist) + "\" title=\"" + value(tracks[i].title) +
               "\" album=\"" + value(tracks[i].album) + "\"\n";
    return out;
}

std::vector<AiMetadataSuggestion> parse_ai_results(std::string_view answer, std::span<const std::string> paths) {
    std::vector<AiMetadataSuggestion> out;
    out.reserve(paths.size());
    const std::string_view cleaned = strip_fences(answer);
    auto value = parse_lenient(cut_json(cleaned));
    if (!value) value = embedded_results(cleaned);
    if (!value) {
        for (const auto& p : paths) out.push_back(failed(p, "Antwort nicht lesbar"));
        return out;
    }
    for (const auto& p : paths) out.push_back(failed(p, "Kein Ergebnis"));
    const json* list = nullptr;
    if (value->is_object()) {
        if (auto it = value->find("results"); it != value->end() && it->is_array()) list = &*it;
    } else if (value->is_array()) {
        list = &*value;
    }
    if (!list) return out;
    // The tracks are numbered from 0. A model that counts from 1 names the last track by
    // one past it, and no track by 0: read as given, every proposal went to the track
    // before its own and would be written into that file.
    bool zero = false, past_end = false;
    for (const json& r : *list) {
        if (!r.is_object()) continue;
        auto index = whole_number(r, "index");
        zero = zero || index == 0u;
        past_end = past_end || index == paths.size();
    }
    const std::uint64_t first = past_end && !zero ? 1 : 0;
    for (const json& r : *list) {
        if (!r.is_object()) continue;
        auto index = whole_number(r, "index");
        if (!index || *index < first || *index - first >= paths.size()) continue;
        const std::size_t at = *index - first;
        AiMetadataSuggestion s;
        s.path = paths[at];
        // 0 is how models say "unknown"; taken as a year, writing it clears the file's year.
        // A date's year has four digits: with a fifth no reader finds a year in it.
        if (auto y = whole_number(r, "year"); y && *y > 0 && *y <= 9999) s.year = std::uint32_t(*y);
        // Only a date that names a year is one the tag writer takes; a model's "unbekannt"
        // would stand in the table ticked and count as written.
        if (auto date = text_at(r, "release_date")) {
            std::string known = audio::known_date_part(std::move(*date));
            if (audio::year_from_date(known)) s.release_date = std::move(known);
        }
        s.album = text_at(r, "album");
        s.genre = text_at(r, "genre");
        if (auto c = r.find("confidence"); c != r.end() && c->is_number()) s.confidence = confidence_share(c->get<double>());
        out[at] = std::move(s);
    }
    return out;
}

Result<std::vector<AiMetadataSuggestion>> enrich_metadata(const settings::SettingsDatabase& settings,
                                                          std::span<const std::string> paths,
                                                          std::span<const std::string> fields) {
    auto provider = load_ai_provider(settings);
    if (!provider) return fail(provider.error());
    const std::string wanted = wanted_fields_text(fields);
    const std::size_t size = batch_size(provider.value());
    std::vector<AiMetadataSuggestion> out;
    out.reserve(paths.size());
    for (std::size_t start = 0; start < paths.size(); start += size) {
        const auto batch = paths.subspan(start, std::min(size, paths.size() - start));
        std::vector<TrackLine> lines;
        lines.reserve(batch.size());
        for (const auto& p : batch) {
            TrackLine line;
            if (auto m = audio::get_metadata(p)) {
                line.artist = m.value().artist.value_or("");
                line.title = m.value().title.value_or("");
                line.album = m.value().album.value_or("");
            }
            lines.push_back(std::move(line));
        }
        ChatOutcome outcome;
        auto answer = ai_chat(provider.value(), kSuggestionSystemText, suggestion_user_text(wanted, lines),
                              AnswerForm::Json, &outcome);
        if (!answer) {
            // Asked to be spared, or with no server reached, every later batch would fail the
            // same way (a switched-off server or a stalled model after a wait of its own each,
            // minutes for a large selection): their tracks carry its text unsent. Any other
            // failure is the batch's own.
            const auto unsent = later_requests_fail_alike(outcome) ? paths.subspan(start) : batch;
            for (const auto& p : unsent) out.push_back(failed(p, answer.error()));
            if (unsent.size() > batch.size()) break;
            continue;
        }
        for (auto& s : parse_ai_results(answer.value(), batch)) out.push_back(std::move(s));
    }
    return out;
}

}  // namespace mavelin::ai
