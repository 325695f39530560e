// The fixed choices of the radio view: genre chips and the country filter. Each entry is
// [value for the station search, label to show].
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "ipc/command_registry.hpp"

namespace mavelin {

namespace {
using Pair = std::array<std::string, 2>;
}

/// The 21 genre filters, "all" (no filter) first.
[[mavelin::command]]
auto get_radio_genres() -> std::vector<Pair> {
    return {
        {"all", "Alle Genres"}, {"ambient", "Ambient"},      {"classical", "Klassik"},
        {"electronic", "Electronic"}, {"jazz", "Jazz"},      {"rock", "Rock"},
        {"pop", "Pop"},         {"hip-hop", "Hip-Hop"},      {"metal", "Metal"},
        {"indie", "Indie"},     {"alternative", "Alternative"}, {"folk", "Folk"},
        {"country", "Country"}, {"reggae", "Reggae"},        {"blues", "Blues"},
        {"soul", "Soul"},       {"reggaeton", "Reggaeton"},  {"latin", "Latin"},
        {"world", "World"},     {"news", "Nachrichten"},     {"talk", "Talk/Podcast"},
    };
}
MAVELIN_REGISTER_COMMAND(get_radio_genres);

/// The 20 country filters, the empty code (worldwide) first; labels carry the flag.
[[mavelin::command]]
auto get_radio_countries() -> std::vector<Pair> {
    return {
        {"", "\U0001F30D Weltweit"},
        {"US", "\U0001F1FA\U0001F1F8 USA"},
        {"DE", "\U0001F1E9\U0001F1EA Deutschland"},
        {"GB", "\U0001F1EC\U0001F1E7 UK"},
        {"FR", "\U0001F1EB\U0001F1F7 Frankreich"},
        {"IT", "\U0001F1EE\U0001F1F9 Italien"},
        {"ES", "\U0001F1EA\U0001F1F8 Spanien"},
        {"NL", "\U0001F1F3\U0001F1F1 Niederlande"},
        {"SE", "\U0001F1F8\U0001F1EA Schweden"},
        {"NO", "\U0001F1F3\U0001F1F4 Norwegen"},
        {"DK", "\U0001F1E9\U0001F1F0 D\u00e4nemark"},
        {"CA", "\U0001F1E8\U0001F1E6 Kanada"},
        {"AU", "\U0001F1E6\U0001F1FA Australien"},
        {"JP", "\U0001F1EF\U0001F1F5 Japan"},
        {"BR", "\U0001F1E7\U0001F1F7 Brasilien"},
        {"MX", "\U0001F1F2\U0001F1FD Mexiko"},
        {"IN", "\U0001F1EE\U0001F1F3 Indien"},
        {"CH", "\U0001F1E8\U0001F1ED Schweiz"},
        {"AT", "\U0001F1E6\U0001F1F9 \u00d6sterreich"},
        {"RU", "\U0001F1F7\U0001F1FA Russland"},
    };
}
MAVELIN_REGISTER_COMMAND(get_radio_countries);

}  // namespace mavelin
