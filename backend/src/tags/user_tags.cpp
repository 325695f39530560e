#include "tags/user_tags.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"
#include "core/text.hpp"
#include "stats/ratings_tags.hpp"
#include "stats/track_resolution.hpp"

namespace mavelin::tags {

namespace {

std::size_t scalar_count(std::string_view utf8) noexcept {
    // The text is well-formed (lower-casing replaced anything else): count lead bytes.
    return static_cast<std::size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

struct TransparentHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

std::string normalise_user_tag(std::string_view tag) { return to_lower_unicode(trim_unicode(tag)); }

void add_track_tag(stats::StatsDatabase& db, const std::string& path, std::string_view tag) {
    const std::string t = normalise_user_tag(tag);
    const std::size_t chars = scalar_count(t);
    if (chars < 1 || chars > kMaxUserTagChars) throw Error("tag length must be 1..=64 chars");
    stats::set_track_tag(db, path, t, true);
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
    // replaces the earlier one.
    std::unordered_map<std::string, std::size_t, TransparentHash, std::equal_to<>> wanted;
    wanted.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string key = paths[i];
        std::replace(key.begin(), key.end(), '\\', '/');
        wanted.insert_or_assign(std::move(key), i);
    }
    std::vector<std::vector<std::string>> found(paths.size());
    if (!wanted.empty()) {
        db.locked(
            [&](sqlite::Connection& c) {
                auto st = c.prepare("SELECT path, tag FROM track_tags WHERE deleted_at IS NULL ORDER BY tag ASC");
                std::string converted;
                while (st.step()) {
                    try {
                        std::string_view path = st.text_view(0);
                        if (path.find('\\') != std::string_view::npos) {
                            converted.assign(path);
                            std::replace(converted.begin(), converted.end(), '\\', '/');
                            path = converted;
                        }
                        auto it = wanted.find(path);
                        if (it == wanted.end()) continue;
                        found[it->second].push_back(st.text(1));
                    } catch (const sqlite::RowError&) {
                    }
                }
            },
            stats::kTagLockPoisoned);
    }
    // The keys are unique already, so they are appended without the object's own
    // duplicate search (linear per key in an ordered object).
    json out = json::object();
    auto& members = static_cast<std::vector<std::pair<const std::string, json>>&>(out.get_ref<json::object_t&>());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (found[i].empty()) continue;
        members.emplace_back(paths[i], json(std::move(found[i])));
    }
    return out;
}

}  // namespace mavelin::tags
