#pragma once
// Replacing a file so that a crash or a failed write never leaves it half-written: the
// bytes go to a temporary name in the same folder, are flushed, and the temporary file is
// renamed over the target. The temporary file is deleted on every failure path.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mavelin {

// The system's error text on failure, nullopt on success. Does not create the folder.
std::optional<std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes) noexcept;

// The same through a temporary file of a fixed name (created or truncated), for files whose
// format names their temporary file. Two writers of one target must not overlap: the caller
// serialises them.
std::optional<std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                 const std::filesystem::path& temporary) noexcept;

}  // namespace mavelin
