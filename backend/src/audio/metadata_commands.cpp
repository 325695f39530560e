#include <string>

#include "audio/metadata.hpp"
#include "ipc/command_registry.hpp"

namespace mavelin {

/// A track's tags, audio properties, file size and ReplayGain values; "peer://" paths
/// are answered by the paired-device client. Fails with "Failed to open file: ..." or
/// "Failed to read file: ..." when no reader can read the file.
[[mavelin::command]]
auto get_metadata(std::string path) -> Result<audio::TrackMetadata> {
    return audio::get_metadata(path);
}
MAVELIN_REGISTER_COMMAND(get_metadata, "path");

}  // namespace mavelin
