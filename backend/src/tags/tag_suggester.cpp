/*
 * Proposals for one track are collected from several sources into one list, which is then cleaned
 * and ordered. Each source appends with a confidence of its own and does not look for duplicates;
 * `ranked` drops repeats and tags the track already has, applies the facet caps and sorts. Two
 * steps depend on earlier ones: the seed list is consulted only when the artist has few other
 * tagged tracks, and the typical mood is derived from the genres collected so far. The sorts are
 * stable, so the order of the calls also decides ties. Database lookups swallow their own
 * failures, so one failed source leaves the others in place.
 */
#include "tags/tag_suggester.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"
#include "stats/track_names.hpp"
#include "tags/genre_taxonomy.hpp"

namespace mavelin::tags {

namespace {

// `name` has to be in lower case and composed (NFC), because `seed_artist` compares it byte for
// byte with a key brought into that form.
struct SeedArtist {
    std::string_view name;  // normalised
    std::string_view genre;
};

// Artists whose genre is known before the user has tagged anything of theirs. Files are
// tagged under several spellings of one name, so each spelling is a row of its own.
constexpr std::array<SeedArtist, 93> kSeedArtists{{
    // Memphis Rap (19)
    {"dj grimlow", "Memphis Rap"},
    {"lord nocturne", "Memphis Rap"},
    {"tri-city hexx", "Memphis Rap"},
    {"tri\u2010city hexx", "Memphis Rap"},
    {"skullbox kartel", "Memphis Rap"},
    {"mc cellar", "Memphis Rap"},
    {"pharaoh lungs", "Memphis Rap"},
    {"dj voodoo vane", "Memphis Rap"},
    {"graveyard smith", "Memphis Rap"},
    {"kid omen", "Memphis Rap"},
    {"bluff city ghouls", "Memphis Rap"},
    {"lil crypt", "Memphis Rap"},
    {"the orange mound mob", "Memphis Rap"},
    {"dj lurk", "Memphis Rap"},
    {"nightshade nina", "Memphis Rap"},
    {"southside séance", "Memphis Rap"},
    {"mista gloom", "Memphis Rap"},
    {"tape 666", "Memphis Rap"},
    {"black candle crew", "Memphis Rap"},
    // Houston Rap (12)
    {"dj slowpoke", "Houston Rap"},
    {"purple drank posse", "Houston Rap"},
    {"big syrup", "Houston Rap"},
    {"third coast carl", "Houston Rap"},
    {"candy paint kings", "Houston Rap"},
    {"screwtape sam", "Houston Rap"},
    {"gulf swang", "Houston Rap"},
    {"lil chopper", "Houston Rap"},
    {"bayou baron", "Houston Rap"},
    {"slab rider", "Houston Rap"},
    {"h-town hollis", "Houston Rap"},
    {"southbelt sway", "Houston Rap"},
    // Drum & Bass (12)
    {"subfracture", "Drum & Bass"},
    {"amen circuit", "Drum & Bass"},
    {"rollout theory", "Drum & Bass"},
    {"breakbeat bureau", "Drum & Bass"},
    {"liquid arden", "Drum & Bass"},
    {"neurofunk unit", "Drum & Bass"},
    {"dj reese tempo", "Drum & Bass"},
    {"bassline drift", "Drum & Bass"},
    {"jungle tactics", "Drum & Bass"},
    {"halcyon breaks", "Drum & Bass"},
    {"vanta roller", "Drum & Bass"},
    {"the reese machine", "Drum & Bass"},
    // Eurodance (10)
    {"dancefloor dynasty", "Eurodance"},
    {"miss euphoria", "Eurodance"},
    {"captain hyperbeat", "Eurodance"},
    {"twin stellar", "Eurodance"},
    {"la vita disco", "Eurodance"},
    {"rhythm royale", "Eurodance"},
    {"jenna starlight", "Eurodance"},
    {"hands up!", "Eurodance"},
    {"hands up", "Eurodance"},
    {"mega motion", "Eurodance"},
    // Boom Bap / East (7)
    {"dusty crates", "Boom Bap / East"},
    {"brooklyn lexicon", "Boom Bap / East"},
    {"mpc prophet", "Boom Bap / East"},
    {"queensbridge quill", "Boom Bap / East"},
    {"sample theory", "Boom Bap / East"},
    {"the golden era", "Boom Bap / East"},
    {"vinyl scholar", "Boom Bap / East"},
    // Pagan / Folk Metal (7)
    {"runenhain", "Pagan / Folk Metal"},
    {"wolfmoot", "Pagan / Folk Metal"},
    {"eldhrimnir", "Pagan / Folk Metal"},
    {"mistelzweig", "Pagan / Folk Metal"},
    {"skaldenfeuer", "Pagan / Folk Metal"},
    {"oakenhorn", "Pagan / Folk Metal"},
    {"nordwind", "Pagan / Folk Metal"},
    // Gangsta Rap (6)
    {"street ledger", "Gangsta Rap"},
    {"kilo kane", "Gangsta Rap"},
    {"the block syndicate", "Gangsta Rap"},
    {"mac tenner", "Gangsta Rap"},
    {"cold case cartel", "Gangsta Rap"},
    {"hustle hendrix", "Gangsta Rap"},
    // Techno (5)
    {"kessel 9", "Techno"},
    {"monochrom", "Techno"},
    {"tresorraum", "Techno"},
    {"acid vektor", "Techno"},
    {"stahlwerk", "Techno"},
    // Trap / Phonk (4)
    {"drift phantom", "Trap / Phonk"},
    {"cowbell reaper", "Trap / Phonk"},
    {"808 wraith", "Trap / Phonk"},
    {"lil sosa smoke", "Trap / Phonk"},
    // Dubstep (2), Trance (2), Synthpop / Wave (2), Metal / Rock (2)
    {"wobble warden", "Dubstep"},
    {"subgrave", "Dubstep"},
    {"aurora gate", "Trance"},
    {"skyline theorem", "Trance"},
    {"neon parade", "Synthpop / Wave"},
    {"chrome hearts club", "Synthpop / Wave"},
    {"iron verdict", "Metal / Rock"},
    {"thunderhowl", "Metal / Rock"},
    // G-Funk / West (1), Witch House (1), Electro (1)
    {"lowrider lenny", "G-Funk / West"},
    {"ossyk", "Witch House"},
    {"robotnik funk", "Electro"},
}};

// `keyword` is looked for anywhere inside a lower-cased folder name, so it must be in lower case
// itself, and a short one also matches within longer words.
struct FolderKeyword {
    std::string_view keyword;
    std::string_view genre;
};

// Searched in this order: the order decides before the depth of the folder.
constexpr std::array<FolderKeyword, 16> kFolderKeywords{{
    {"witch house", "Witch House"},
    {"ossyk", "Witch House"},
    {"trance", "Trance"},
    {"hardstyle", "Hardstyle"},
    {"eurodance", "Eurodance"},
    {"techno", "Techno"},
    {"electro", "Electro"},
    {"dubs", "Dubstep"},
    {"dnb", "Drum & Bass"},
    {"drum", "Drum & Bass"},
    {"metal", "Metal / Rock"},
    {"rock", "Metal / Rock"},
    {"synth", "Synthpop / Wave"},
    {"wave", "Synthpop / Wave"},
    {"disco", "Synthpop / Wave"},
    {"rap", "Gangsta Rap"},
}};

// A name of nothing but white space counts as missing, so the caller can fall back to another
// source.
bool blank(const std::optional<std::string>& s) { return !s || trim_unicode(*s).empty(); }

// First sort key of the final list. Facets not named here, such as "Ära", share the last rank.
int facet_rank(std::string_view facet) {
    if (facet == "Eigene") return 0;
    if (facet == "Genre") return 1;
    if (facet == "Stimmung") return 2;
    if (facet == "Tempo") return 3;
    return 4;
}

// The most proposals of one facet in a result; 0 means no cap.
std::size_t facet_cap(std::string_view facet) {
    if (facet == "Genre" || facet == "Tempo" || facet == "Ära") return 1;
    if (facet == "Stimmung") return 2;
    return 0;
}

// Runs one lookup by path; a failure counts as no row.
template <class F>
void each_row(sqlite::Connection& c, std::string_view sql, const std::string& path, F&& on_row) noexcept {
    // Covers preparing, binding, stepping and the callback. Rows handed over before a failure stay
    // with the caller. `on_row` answers true to go on and false to stop after this row.
    try {
        auto st = c.prepare(sql);
        st.bind(1, path);
        while (st.step())
            if (!on_row(st)) break;
    } catch (const std::exception&) {
    }
}

// The list that the sources append to. Duplicates and surplus proposals are allowed here; `ranked`
// removes them at the end.
struct Working {
    std::vector<TagSuggestion> list;
    void add(std::string_view tag, std::string_view facet, float confidence, std::string reason) {
        list.push_back({std::string(tag), std::string(facet), confidence, std::move(reason)});
    }
};

// An absent member is a NULL column; a missing row is expressed by the optional around the struct.
struct DiscogsRow {
    std::optional<std::string> styles;
    std::optional<std::int64_t> year;
};

// Each value may be absent independently of the others, so `audio_features` tests them one by one.
struct FeatureRow {
    std::optional<double> bpm;
    std::optional<double> rms;
    std::optional<std::string> key_mode;
    std::optional<std::string> mood;
};

// Takes the first matching row only. No row, NULL and an unreadable value all give an absent
// artist, and the caller then turns to the library's hint.
std::optional<std::string> stats_artist(sqlite::Connection& c, const std::string& path) {
    std::optional<std::string> artist;
    each_row(c, "SELECT artist FROM track_stats WHERE path = ?1 COLLATE NOCASE", path, [&](sqlite::Statement& st) {
        try {
            artist = st.opt_text(0);
        } catch (const sqlite::Error&) {
        }
        return false;
    });
    return artist;
}

// Unlike the queries in `artist_tags`, this one does not filter on `deleted_at`: a tag the user
// took off this track is read as well, and `ranked` therefore does not propose it again.
std::vector<std::string> own_tags(sqlite::Connection& c, const std::string& path) {
    std::vector<std::string> tags;
    each_row(c, "SELECT tag FROM track_tags WHERE path = ?1 COLLATE NOCASE", path, [&](sqlite::Statement& st) {
        // Caught per row, so that one unreadable tag is skipped; left to `each_row`, the error
        // would end the whole scan.
        try {
            tags.push_back(st.text(0));
        } catch (const sqlite::Error&) {
        }
        return true;
    });
    return tags;
}

// Step 3: tags the user gave to the artist's other tracks. Answers the number of those
// tracks that carry any tag. Only tags in force count: a tag the user took off those
// tracks is no longer theirs, and the reason would claim tracks that do not carry it.
// The artist may come from the file's own tag (a track rated but never played), spelled
// with a stray blank or an accent as a separate mark, while the store names its played
// tracks trimmed and composed: the store's spelling of the name is looked for as well.
std::int64_t artist_tags(sqlite::Connection& c, const std::string& path, const std::string& artist, Working& w) {
    // If no stored spelling results, the artist's own text fills ?3 too, and the IN list simply
    // names the same artist twice.
    const std::string stored = stats::stored_track_name(std::string_view(artist)).value_or(artist);
    // The rows in force of the artist's other tracks.
    const char* const of_the_artist =
        "FROM track_tags t JOIN track_stats ts ON t.path = ts.path "
        "WHERE ts.artist COLLATE NOCASE IN (?1, ?3) AND t.path != ?2 COLLATE NOCASE AND t.deleted_at IS NULL";
    // Serves as the denominator of the shares, as the count quoted in the reasons and as the
    // return value that decides on the seed list.
    std::int64_t total = 0;
    try {
        auto st = c.prepare(fmt::format("SELECT COUNT(DISTINCT t.path) {}", of_the_artist));
        st.bind(1, artist).bind(2, path).bind(3, stored);
        if (st.step()) total = st.opt_i64(0).value_or(0);
    } catch (const std::exception&) {
        // With 0 the caller treats the artist as untagged and consults the seed list.
        total = 0;
    }
    // A tag typed on a Mac or a phone may hold an accent as a separate mark: both spellings
    // are one tag here, its tracks counted once, proposed as most of them spell it.
    struct Group {
        // All spellings of one tag, each with its own track count. `tracks` starts as their sum
        // and is counted anew below when there are several spellings.
        std::vector<std::pair<std::string, std::int64_t>> spellings;  // first met first
        std::int64_t tracks = 0;
    };
    std::vector<Group> groups;
    try {
        // Maps the composed form of a tag to its position in `groups`. An index stays valid when
        // the vector grows, where a pointer would not.
        std::unordered_map<std::string, std::size_t> group_of;
        auto st = c.prepare(fmt::format("SELECT t.tag, COUNT(DISTINCT t.path) AS n {} GROUP BY t.tag ORDER BY n DESC",
                                        of_the_artist));
        st.bind(1, artist).bind(2, path).bind(3, stored);
        while (st.step()) {
            std::string tag;
            std::int64_t n = 0;
            try {
                tag = st.text(0);
                n = st.i64(1);
            } catch (const sqlite::Error&) {
                continue;
            }
            // `groups.size()` is the position the new group is about to take. If the composed form
            // is known already, the map keeps the old position and this spelling joins that group.
            auto [at, added] = group_of.try_emplace(to_nfc(tag), groups.size());
            if (added) groups.emplace_back();
            groups[at->second].spellings.emplace_back(std::move(tag), n);
            // May count a track twice if it carries two spellings. The recount below corrects
            // that; should the recount fail, this sum stands.
            groups[at->second].tracks += n;
        }
    } catch (const std::exception&) {
        // A half-read result is discarded, so no tag is proposed from it; `total` is still
        // returned.
        groups.clear();
    }
    // A track may carry both spellings; it counts once.
    for (auto& g : groups) {
        // With a single spelling, the count of the grouped query is already distinct by track.
        if (g.spellings.size() < 2) continue;
        try {
            std::string spellings;
            // Parameters 1 to 3 belong to `of_the_artist`, so the spellings start at 4: two of
            // them give "?4, ?5". The binding loop below uses the same offset. The tags are bound
            // and not pasted into the statement, so quotes in them do no harm.
            for (std::size_t i = 0; i < g.spellings.size(); ++i) spellings += fmt::format("{}?{}", i ? ", " : "", i + 4);
            auto st = c.prepare(
                fmt::format("SELECT COUNT(DISTINCT t.path) {} AND t.tag IN ({})", of_the_artist, spellings));
            st.bind(1, artist).bind(2, path).bind(3, stored);
            for (std::size_t i = 0; i < g.spellings.size(); ++i)
                st.bind(static_cast<int>(i + 4), g.spellings[i].first);
            if (st.step()) g.tracks = st.opt_i64(0).value_or(g.tracks);
        } catch (const std::exception&) {
        }
    }
    // The recount can change the numbers the query had sorted by, hence a new sort. Groups with
    // equal counts keep the order in which they were met.
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.tracks > b.tracks; });
    for (const auto& g : groups) {
        const std::int64_t n = g.tracks;
        // Of 4 tagged tracks, 2 with the tag give 0.5 and the tag is proposed; 1 gives 0.25 and it
        // is dropped. The `max` prevents a division by zero when the count above failed.
        const float share = static_cast<float>(n) / static_cast<float>(std::max<std::int64_t>(total, 1));
        if (share < 0.5f) continue;
        // `max_element` returns the first of equal maxima, so on a tie the spelling met first is
        // proposed.
        const std::string& tag =
            std::max_element(g.spellings.begin(), g.spellings.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; })
                ->first;
        const auto facet = facet_for_tag(tag);
        // One tagged track "hat" the tag, and one of one is "1 von 1 Titel".
        std::string reason = n != 1      ? fmt::format("{} von {} Titeln von {} haben diesen Tag", n, total, artist)
                             : total == 1 ? fmt::format("1 von 1 Titel von {} hat diesen Tag", artist)
                                          : fmt::format("1 von {} Titeln von {} hat diesen Tag", total, artist);
        // A tag outside the vocabulary goes under "Eigene". The cap keeps even a tag that all the
        // other tracks carry below full certainty, at 0.99.
        w.add(tag, facet.value_or("Eigene"), std::min(share, 0.99f), std::move(reason));
    }
    return total;
}

// Distinguishes a missing row from one with NULL columns. If either column cannot be read, the
// whole row is dropped, the year with the styles.
std::optional<DiscogsRow> discogs_row(sqlite::Connection& c, const std::string& path) {
    std::optional<DiscogsRow> row;
    each_row(c, "SELECT styles, year FROM discogs_cache WHERE path = ?1 COLLATE NOCASE", path,
             [&](sqlite::Statement& st) {
                 try {
                     row = DiscogsRow{st.opt_text(0), st.opt_i64(1)};
                 } catch (const sqlite::Error&) {
                     row.reset();
                 }
                 return false;
             });
    return row;
}

// One unreadable column discards the row, so the rules in `audio_features` never work on a partly
// read set of values.
std::optional<FeatureRow> feature_row(sqlite::Connection& c, const std::string& path) {
    std::optional<FeatureRow> row;
    each_row(c, "SELECT bpm, rms, key_mode, mood_label FROM track_features WHERE path = ?1 COLLATE NOCASE", path,
             [&](sqlite::Statement& st) {
                 try {
                     row = FeatureRow{st.opt_f64(0), st.opt_f64(1), st.opt_text(2), st.opt_text(3)};
                 } catch (const sqlite::Error&) {
                     row.reset();
                 }
                 return false;
             });
    return row;
}

// Splits at every byte that is one of `separators`; consecutive ones give empty pieces.
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        // "a,,b" gives "a", "" and "b", and a text without a separator gives itself. The result
        // therefore has at least one piece, which `folder_names` relies on. The pieces are views
        // into `text`, which must outlive them.
        const auto pos = text.find_first_of(separators, start);
        if (pos == std::string_view::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// Each recognised style is added, all with the same confidence. As `ranked` keeps one genre and
// its sort is stable, the style listed first wins among them: "Crunk, Trap" leads to "Gangsta Rap"
// before "Trap / Phonk".
void discogs_styles(const DiscogsRow& row, Working& w) {
    if (!row.styles) return;
    for (auto piece : split_any(*row.styles, ",")) {
        const std::string style = normalise_tag_text(piece);
        if (style.empty()) continue;
        if (auto g = style_genre(style)) w.add(*g, "Genre", 0.8f, "Discogs: " + style);
    }
}

// The pieces are tried from left to right, then the whole text, and the first one recognised ends
// the search. "Pop; Techno/Trance" gives "Techno" only, while the reason quotes the whole tag, as
// the user knows it from the file.
void library_genre(const std::string& genre, Working& w) {
    const std::string_view whole = trim_unicode(genre);
    std::vector<std::string_view> candidates;
    for (auto piece : split_any(genre, ";/,")) candidates.push_back(trim_unicode(piece));
    candidates.push_back(whole);
    for (auto candidate : candidates) {
        if (auto g = canonical_genre(candidate)) {
            w.add(*g, "Genre", 0.75f, fmt::format("Genre-Tag „{}“", whole));
            return;
        }
    }
}

void seed_artist(const std::string& artist, Working& w) {
    // The rows are composed; a file's tag may hold an accent as a separate mark.
    const std::string key = to_nfc(normalise_tag_text(artist));
    // The whole name has to match; a seed name followed by a guest artist finds nothing. One row
    // is enough, so the scan stops there.
    for (const auto& seed : kSeedArtists) {
        if (seed.name == key) {
            w.add(seed.genre, "Genre", 0.7f, "Künstler-Startliste");
            return;
        }
    }
}

// Both kinds of slash separate folders, so paths of either style work on any platform. The folder
// names are lower-cased to suit the keywords.
void folder_names(const std::string& path, Working& w) {
    std::vector<std::string_view> pieces = split_any(path, "/\\");
    pieces.pop_back();  // the file name is never searched
    std::vector<std::string> folders;
    folders.reserve(pieces.size());
    for (auto p : pieces) folders.push_back(to_lower_unicode(p));
    // The keywords form the outer loop, so the table's order outranks nearness:
    // "/Trance/Techno/a.mp3" gives "Trance", although the "Techno" folder is closer to the file.
    for (const auto& kw : kFolderKeywords) {
        // Goes from the deepest folder upwards. This only decides which folder the reason quotes
        // when several contain the same keyword.
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
            if (it->find(kw.keyword) != std::string::npos) {
                w.add(kw.genre, "Genre", 0.6f, fmt::format("Ordner „{}“", *it));
                return;
            }
        }
    }
}

// Derives one tempo word and any number of moods by fixed rules. The rules are independent of each
// other, so a track can meet several; the cap of two moods is applied later, in `ranked`.
void audio_features(const FeatureRow& f, Working& w) {
    const bool minor = f.key_mode && *f.key_mode == "minor";
    const bool major = f.key_mode && *f.key_mode == "major";
    const std::string mood = f.mood.value_or("");
    auto mood_is = [&](std::initializer_list<std::string_view> any) {
        return std::find(any.begin(), any.end(), mood) != any.end();
    };
    // Without a positive tempo, the tempo word and the moods that depend on it are left out;
    // "Dark" and "Hart" below can still be proposed.
    if (f.bpm && *f.bpm > 0) {
        const double b = *f.bpm;
        // Rounded for the text only; the limits are tested on the exact value. 84.6 BPM reads "85
        // BPM (langsam)", while exactly 85 and exactly 125 are both "Mittel".
        const long long r = std::llround(b);
        const std::string_view word = b < 85 ? "Langsam" : b > 125 ? "Schnell" : "Mittel";
        const std::string_view lower = b < 85 ? "langsam" : b > 125 ? "schnell" : "mittel";
        w.add(word, "Tempo", 0.7f, fmt::format("{} BPM ({})", r, lower));
        if (major && b > 125 && mood_is({"energetic", "happy"}))
            w.add("Euphorisch", "Stimmung", 0.6f, fmt::format("Dur, {} BPM, Stimmung {}", r, mood));
        if (b < 85 && mood_is({"neutral", "calm"}))
            w.add("Chill", "Stimmung", 0.6f, fmt::format("{} BPM, Stimmung {}", r, mood));
        // A slow melancholic track in minor also meets the "Dark" rule below. Both have confidence
        // 0.6, and "Melancholisch" comes first because it is added first.
        if (minor && b < 110 && mood == "melancholic")
            w.add("Melancholisch", "Stimmung", 0.6f, "Moll, Stimmung melancholic");
    }
    if (minor && mood_is({"tense", "melancholic", "aggressive"}))
        w.add("Dark", "Stimmung", 0.6f, "Moll, Stimmung " + mood);
    if (f.rms && *f.rms >= 0.27 && mood_is({"energetic", "aggressive"}))
        w.add("Hart", "Stimmung", 0.6f, "hohe Energie, Stimmung " + mood);
}

// A fallback for tracks without any mood proposal so far. It has to run after the sources of
// genres and moods, since it reads what they left in the list.
void typical_mood(Working& w) {
    for (const auto& s : w.list)
        if (s.facet == "Stimmung") return;
    const TagSuggestion* lead = nullptr;
    // Picks the genre with the highest confidence, the later one on a tie. `lead` points into the
    // list and is valid only until something is appended.
    for (const auto& s : w.list)
        if (s.facet == "Genre" && (!lead || s.confidence >= lead->confidence)) lead = &s;
    if (!lead) return;
    std::string_view mood;
    if (lead->tag == "Memphis Rap" || lead->tag == "Witch House")
        mood = "Dark";
    else if (lead->tag == "Houston Rap")
        mood = "Chill";
    else if (lead->tag == "Trance" || lead->tag == "Eurodance" || lead->tag == "Drum & Bass")
        mood = "Euphorisch";
    else
        return;
    const std::string genre = lead->tag;  // `lead` dies with the append
    w.add(mood, "Stimmung", 0.5f, "typisch für " + genre);
}

// The last century is named by two digits and this one by four: 1994 gives 199, then 9, so "90er";
// 2014 gives 201, then 2010, so "2010er". Years outside 1950 to 2039 yield no proposal.
void release_year(std::optional<std::int64_t> year, Working& w) {
    if (!year) return;
    const std::int64_t y = *year;
    std::string decade;
    if (y >= 1950 && y <= 1999)
        decade = fmt::format("{}0er", (y / 10) % 10);
    else if (y >= 2000 && y <= 2039)
        decade = fmt::format("{}er", y / 10 * 10);
    else
        return;
    w.add(decade, "Ära", 0.9f, fmt::format("Jahr {}", y));
}

// Sorts twice. The first sort, by confidence alone, makes the loop meet the strongest proposal
// first, so duplicates and caps cost the weaker ones. The second puts the survivors into the order
// of display.
std::vector<TagSuggestion> ranked(std::vector<TagSuggestion> list, const std::vector<std::string>& own) {
    std::stable_sort(list.begin(), list.end(),
                     [](const TagSuggestion& a, const TagSuggestion& b) { return a.confidence > b.confidence; });
    std::vector<std::string> own_lower;
    own_lower.reserve(own.size());
    // Compared composed: a tag typed on a Mac or a phone holds an accent as a separate mark.
    for (const auto& t : own) own_lower.push_back(to_nfc(to_lower_unicode(t)));
    std::vector<std::string> kept_lower;
    std::vector<std::pair<std::string, std::size_t>> per_facet;
    std::vector<TagSuggestion> kept;
    for (auto& s : list) {
        // Ignores case and the way accents are encoded. "Techno" from Discogs at 0.8 and from a
        // folder at 0.6 are one tag here, and the entry from Discogs stays with its reason.
        std::string lower = to_nfc(to_lower_unicode(s.tag));
        // Tested before the facet is counted, so a tag the track already has takes no slot: if its
        // genre is the strongest proposal, the next genre can still be shown.
        if (std::find(own_lower.begin(), own_lower.end(), lower) != own_lower.end()) continue;
        if (std::find(kept_lower.begin(), kept_lower.end(), lower) != kept_lower.end()) continue;
        auto counter = std::find_if(per_facet.begin(), per_facet.end(), [&](const auto& p) { return p.first == s.facet; });
        const std::size_t cap = facet_cap(s.facet);
        // A cap of 0 means unlimited. With a cap of 1 the first genre creates the counter at 1 and
        // the second is skipped here.
        if (cap && counter != per_facet.end() && counter->second >= cap) continue;
        if (counter == per_facet.end())
            per_facet.emplace_back(s.facet, 1);
        else
            ++counter->second;
        kept_lower.push_back(std::move(lower));
        // `s` is moved from only now, after its tag and facet have been read for the last time.
        kept.push_back(std::move(s));
    }
    std::stable_sort(kept.begin(), kept.end(), [](const TagSuggestion& a, const TagSuggestion& b) {
        const int ra = facet_rank(a.facet), rb = facet_rank(b.facet);
        if (ra != rb) return ra < rb;
        return a.confidence > b.confidence;
    });
    return kept;
}

}  // namespace

// The order of the steps matters: the artist must be settled before the tags of the other tracks
// and the seed list are consulted, and the typical mood needs the genres and moods of the steps
// before it.
std::vector<TagSuggestion> suggest_tags_for_track(sqlite::Connection& c, const std::string& path,
                                                  const LibraryHint& hint) noexcept {
    try {
        Working w;
        std::optional<std::string> artist = stats_artist(c, path);
        // The statistics name the artist first and the library's hint is second choice. If both
        // are blank, the two steps based on the artist are skipped.
        if (blank(artist)) artist = blank(hint.artist) ? std::nullopt : hint.artist;
        const std::vector<std::string> own = own_tags(c, path);
        std::int64_t others = 0;
        if (artist) others = artist_tags(c, path, *artist, w);
        const std::optional<DiscogsRow> discogs = discogs_row(c, path);
        if (discogs) discogs_styles(*discogs, w);
        if (hint.genre) library_genre(*hint.genre, w);
        // From three other tagged tracks on, the user's own tagging speaks for the artist and the
        // built-in list is left out. A failed count is 0 and lets the list in.
        if (artist && others < 3) seed_artist(*artist, w);
        folder_names(path, w);
        if (auto features = feature_row(c, path)) audio_features(*features, w);
        typical_mood(w);
        std::optional<std::int64_t> year;
        // A stored year of 0 or below is none (rows of an older version, another program's):
        // it hid the year Discogs gives the release.
        if (hint.year && *hint.year >= 1)
            year = *hint.year;
        else if (discogs)
            year = discogs->year;
        // An absent year, including a NULL one from Discogs, adds nothing.
        release_year(year, w);
        return ranked(std::move(w.list), own);
    } catch (...) {
        // Only an allocation can fail here; no proposal is better than a partial one.
        return {};
    }
}

// One statement is prepared and used again for each path, which spares parsing the SQL every time.
std::vector<TitleArtist> lookup_title_artist(sqlite::Connection& c, const std::vector<std::string>& paths) noexcept {
    std::vector<TitleArtist> out;
    out.reserve(paths.size());
    std::optional<sqlite::Statement> st;
    try {
        // If preparing fails, `st` stays empty and the loop still produces an entry for each path,
        // so results and paths keep the same positions.
        st = c.prepare("SELECT title, artist FROM track_stats WHERE path = ?1 COLLATE NOCASE");
    } catch (const std::exception&) {
    }
    for (const auto& path : paths) {
        TitleArtist entry{path, std::nullopt, std::nullopt};
        if (st) {
            try {
                // SQLite accepts new bindings only on a reset statement, and the step for the
                // previous path may have left it on a row.
                st->reset();
                st->bind(1, path);
                if (st->step()) {
                    entry.title = st->opt_text(0);
                    entry.artist = st->opt_text(1);
                }
            } catch (const std::exception&) {
                // The title may have been read before the artist failed; both are cleared, so an
                // entry is never half filled by an error.
                entry.title.reset();
                entry.artist.reset();
            }
        }
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace mavelin::tags
