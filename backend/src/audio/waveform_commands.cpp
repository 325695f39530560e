// The seek bar's waveform. The decode of a whole track is moved to the blocking pool so
// that it never holds one of the workers that answer quick commands.
#include <exception>
#include <string>

#include "audio/http_range_reader.hpp"
#include "audio/waveform.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/runtime.hpp"
#include "sources/source_reference.hpp"

namespace mavelin::audio {

/// The 60-point loudness outline of a local track (values 0.06..1, relative to its
/// loudest sixtieth), cached per file version in the local data folder's "waveforms".
/// Fails with "streams have no waveform" for web streams and remote sources' tracks, "no
/// waveform for peer tracks", "empty signal", the decoder's text, or "Failed to read: " and
/// the system's text for a file whose disk went away or stopped answering while it was
/// outlined.
[[mavelin::command]]
auto get_waveform(PathArgument path, App& app) -> Result<std::vector<float>> {
    (void)app;  // the folders come from the platform layer, not from the handle
    // A remote source's track is a stream too: outlining it would fetch it whole.
    if (is_http_address(path) || sources::is_source_reference(path))
        return fail("streams have no waveform");
    auto dir = waveform_cache_dir();
    if (!dir) return fail("the local application data folder cannot be resolved (no $XDG_DATA_HOME or $HOME)");
    auto cache_dir = *dir;

    // What the read throws (a disk gone while the file is outlined) is the answer's text, no crash.
    auto r = run_blocking([cache_dir = std::move(cache_dir), path = std::string(path)]() -> Result<Waveform> {
        try {
            return get_cached_waveform(cache_dir, path);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    });
    if (!r.ok()) return fail(r.error());
    return std::vector<float>(r.value().begin(), r.value().end());
}
MAVELIN_REGISTER_COMMAND(get_waveform, "path", "app");

}  // namespace mavelin::audio
