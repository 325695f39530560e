#include "tags/user_tags.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "stats/ratings_tags.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::tags {

std::string normalise_user_tag(std::string_view tag) { return to_lower_unicode(trim_unicode(tag)); }

bool tag_length_allowed(std::string_view normalised) noexcept {
    // The text is well-formed (lower-casing replaced anything else): its lead bytes count.
    const std::size_t chars = utf8_length(normalised);
    return chars >= 1 && chars <= kMaxUserTagChars;
}

std::optional<std::string> stored_user_tag(std::string_view tag) {
    std::string t = normalise_user_tag(tag);
    if (!tag_length_allowed(t)) return std::nullopt;
    return t;
}

void add_track_tag(stats::StatsDatabase& db, const std::string& path, std::string_view tag) {
    const auto t = stored_user_tag(tag);
    if (!t) throw Error("tag length must be 1..=64 chars");
    stats::set_track_tag(db, path, *t, true);
}

void remove_track_tag(stats::StatsDatabase& db, const std::string& path, std::string_view tag) {
    stats::set_track_tag(db, path, normalise_user_tag(tag), false);
}

std::vector<std::string> list_track_tags(stats::StatsDatabase& db, const std::string& given_path) {
    const std::string path = stats::resolve_stats_path(db, given_path);
    return db.locked(
        [&](sqlite::Connection& c) {
            std::vector<std::string> tags;
            auto st = c.prepare("SELECT tag FROM track_tags WHERE path = ?1 AND deleted_at IS NULL ORDER BY tag ASC");
            st.bind(1, path);
            while (st.step()) {
                try {
                    tags.push_back(st.text(0));
                } catch (const sqlite::RowError&) {
                }
            }
            return tags;
        },
        stats::kTagLockPoisoned);
}

std::vector<TagCount> list_all_tags(stats::StatsDatabase& db) {
    return db.locked(
        [](sqlite::Connection& c) {
            std::vector<TagCount> out;
            auto st = c.prepare(
                "SELECT tag, COUNT(*) AS n FROM track_tags WHERE deleted_at IS NULL GROUP BY tag "
                "ORDER BY n DESC, tag ASC");
            while (st.step()) {
                try {
                    out.push_back({st.text(0), st.i64(1)});
                } catch (const sqlite::RowError&) {
                }
            }
            return out;
        },
        stats::kTagLockPoisoned);
}

json track_tags_batch(stats::StatsDatabase& db, const std::vector<std::string>& paths) {
    // Forward-slash form -> index of the requested path; a later request of the same form
    // replaces the earlier one. The keys point into the request; only the forms that differ
    // from it are kept here (reserved up front, so the views stay put).
    std::vector<std::string> converted_keys;
    converted_keys.reserve(static_cast<std::size_t>(std::count_if(
        paths.begin(), paths.end(), [](const std::string& p) { return p.find('\\') != std::string::npos; })));
    std::unordered_map<std::string_view, std::size_t> wanted;
    wanted.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string_view key = paths[i];
        if (key.find('\\') != std::string_view::npos) {
            auto& k = converted_keys.emplace_back(key);
            std::replace(k.begin(), k.end(), '\\', '/');
            key = k;
        }
        wanted.insert_or_assign(key, i);
    }
    // (requested index, tag) of every tag in force of a requested path, in row order.
    std::vector<std::pair<std::size_t, std::string>> found;
    if (!wanted.empty()) {
        db.locked(
            [&](sqlite::Connection& c) {
                // The tags of each path in the order of "... WHERE deleted_at IS NULL ORDER BY
                // tag", which SQLite answers from the tag index, by tag and then row id. Walking
                // that index costs a table lookup per row; the table read in row order and each
                // path's tags sorted by tag give the same lists in a fraction of it (tags that
                // sort equal are equal texts).
                auto st = c.prepare("SELECT path, tag FROM track_tags WHERE deleted_at IS NULL ORDER BY id");
                std::string converted, last_path;
                std::optional<std::size_t> last;
                bool last_known = false;
                while (st.step()) {
                    try {
                        std::string_view path = st.text_view(0);
                        // Tags of one path tend to lie side by side.
                        if (!last_known || path != last_path) {
                            last_path.assign(path);
                            last_known = true;
                            last.reset();
                            if (path.find('\\') != std::string_view::npos) {
                                converted.assign(path);
                                std::replace(converted.begin(), converted.end(), '\\', '/');
                                path = converted;
                            }
                            if (auto it = wanted.find(path); it != wanted.end()) last = it->second;
                        }
                        if (last) found.emplace_back(*last, st.text(1));
                    } catch (const sqlite::RowError&) {
                    }
                }
            },
            stats::kTagLockPoisoned);
    }
    // Grouped by requested path in request order (a counting sort keeps each path's tags in
    // row order), then each group sorted by tag.
    std::vector<std::size_t> starts(paths.size() + 1, 0);
    for (const auto& [i, tag] : found) ++starts[i + 1];
    for (std::size_t i = 0; i < paths.size(); ++i) starts[i + 1] += starts[i];
    std::vector<std::string> tags(found.size());
    {
        std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
        for (auto& [i, tag] : found) tags[next[i]++] = std::move(tag);
    }
    // The keys are unique already, so they are appended without the object's own
    // duplicate search (linear per key in an ordered object).
    json out = json::object();
    auto& members = static_cast<std::vector<std::pair<const std::string, json>>&>(out.get_ref<json::object_t&>());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (starts[i] == starts[i + 1]) continue;
        const auto first = tags.begin() + static_cast<std::ptrdiff_t>(starts[i]);
        const auto last = tags.begin() + static_cast<std::ptrdiff_t>(starts[i + 1]);
        std::sort(first, last);
        json list = json::array();
        auto& items = list.get_ref<json::array_t&>();
        items.reserve(static_cast<std::size_t>(last - first));
        for (auto it = first; it != last; ++it) items.emplace_back(std::move(*it));
        members.emplace_back(paths[i], std::move(list));
    }
    return out;
}

}  // namespace mavelin::tags
