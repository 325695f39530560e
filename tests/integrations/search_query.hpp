#pragma once
// How the MusicBrainz web service reads a search expression of ours, for its fakes:
// `field:"phrase"` terms joined by " AND ", a backslash escaping the character after it.
// An expression it cannot read (an unclosed phrase, stray text after one) gives nothing,
// as the service answers such a query with an error instead of recordings.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "integrations/fake_service.hpp"
#include "support/loopback_server.hpp"

namespace mavelin::test {

inline std::optional<std::map<std::string, std::string>> search_phrases(std::string_view query) {
    std::map<std::string, std::string> out;
    for (;;) {
        const auto colon = query.find(":\"");
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string field(query.substr(0, colon));
        std::string phrase;
        std::size_t i = colon + 2;
        for (; i < query.size() && query[i] != '"'; ++i) {
            if (query[i] == '\\' && ++i == query.size()) return std::nullopt;
            phrase += query[i];
        }
        if (i == query.size()) return std::nullopt;  // the phrase never closed
        out[field] = phrase;
        query.remove_prefix(i + 1);
        if (query.empty()) return out;
        if (!query.starts_with(" AND ")) return std::nullopt;
        query.remove_prefix(5);
    }
}

// A recording search on 127.0.0.1 that finds one recording when the query's phrases name
// exactly `title` (and `artist`), nothing for other names, and declines a query it cannot
// read with 400, as the service does. Asked for the artist alone it lists another of the
// artist's recordings ("rec-other"), as the service lists all of them; for the title alone,
// someone else's song of that name ("rec-stranger").
class PhraseSearch {
public:
    PhraseSearch(std::string artist, std::string title)
        : artist_(std::move(artist)),
          title_(std::move(title)),
          server_([this](const HttpExchange& ex, LoopbackServer&) { return answer(ex); }) {}
    std::string base() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

private:
    ServedReply answer(const HttpExchange& ex) const {
        const auto q = ex.target.find('?');
        const auto fields = form_fields(q == std::string::npos ? "" : ex.target.substr(q + 1));
        const auto query = fields.find("query");
        const auto phrases = search_phrases(query == fields.end() ? "" : query->second);
        if (!phrases) return {400, {}, R"({"error":"Invalid query","help":"For usage, please see the documentation"})"};
        const auto named = [&](const char* field, const std::string& want) {
            const auto it = phrases->find(field);
            return it != phrases->end() && it->second == want;
        };
        if (!phrases->contains("recording") && named("artist", artist_))
            return {200, {}, R"({"recordings":[{"id":"rec-other","score":100,"title":"Another Song"}]})"};
        // Asked for the title alone it lists a song of that name by someone else, as the
        // service lists all of them.
        if (!phrases->contains("artist") && named("recording", title_))
            return {200, {}, R"({"recordings":[{"id":"rec-stranger","score":100,"title":"Song",
                                                "artist-credit":[{"name":"Someone Else"}]}]})"};
        if (!named("recording", title_) || !named("artist", artist_)) return {200, {}, R"({"recordings":[]})"};
        const json found = {{"recordings",
                             json::array({{{"id", "rec-1"},
                                           {"score", 100},
                                           {"title", title_ + " (as listed)"},
                                           {"artist-credit", json::array({{{"name", artist_ + " (as listed)"}}})},
                                           {"tags", json::array({{{"name", "found"}}})},
                                           {"releases", json::array({{{"id", "rel-1"}, {"title", "Album"}}})}}})}};
        return {200, {}, found.dump()};
    }
    std::string artist_, title_;
    LoopbackServer server_;  // last: stops before the names it reads go
};

}  // namespace mavelin::test
