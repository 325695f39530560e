#include <algorithm>
#include <string>
#include <vector>

#include "audio/metadata.hpp"
#include "core/log.hpp"
#include "ipc/command_registry.hpp"
#include "library/audio_extensions.hpp"
#include "library/folder_walk.hpp"
#include "library/track_file.hpp"
#include "settings/settings_database.hpp"

namespace mavelin {

/// A track's tags, audio properties, file size and ReplayGain values; "peer://" paths
/// are answered by the paired-device client, "source://" references read from their
/// server under the reference ("Failed to read: ..." when it sends no audio). Fails with
/// "Failed to open file: ..." or "Failed to read file: ..." when no reader can read the file.
[[mavelin::command]]
auto get_metadata(PathArgument path) -> Result<audio::TrackMetadata> {
    return audio::get_metadata(path);
}
MAVELIN_REGISTER_COMMAND(get_metadata, "path");

/// The tags of every track below `path`, by path in byte order; a `path` that names one
/// track answers that track alone. A track is what the library
/// scan takes in: an accepted extension and a header the row reader reads as audio, so a
/// misnamed text or an empty file is left out (and logged). A track whose tags cannot be
/// read is kept by name (and logged); nothing is stored.
[[mavelin::command]]
auto scan_folder(PathArgument path, settings::SettingsDatabase& settingsDb) -> std::vector<audio::TrackMetadata> {
    auto extensions = library::accepted_audio_extensions(settingsDb);
    std::vector<audio::TrackMetadata> out;
    if (extensions.empty()) return out;
    for (const auto& f : library::walk_audio_files(path, extensions, library::NonUtf8Paths::Replace)) {
        try {
            (void)library::read_track_file(f.path);
        } catch (const library::TrackReadError& e) {
            log::error("[scan] not a track, left out: {}: {}", f.path, e.what());
            continue;
        }
        auto meta = audio::get_metadata(f.path);
        if (meta) {
            out.push_back(std::move(meta.value()));
            continue;
        }
        log::error("[scan] tags unreadable, keeping by name: {}: {}", f.path, meta.error());
        audio::TrackMetadata m;
        m.path = f.path;
        if (auto stem = library::title_from_file_name(f.path); !stem.empty()) m.title = std::move(stem);
        m.file_size = static_cast<std::uint64_t>(f.size);
        out.push_back(std::move(m));
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
}
MAVELIN_REGISTER_COMMAND(scan_folder, "path", "settingsDb");

}  // namespace mavelin
