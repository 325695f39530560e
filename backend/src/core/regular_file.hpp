#pragma once
// Reading a whole file that outside input named: only a regular file is read (checked on
// the open descriptor, so a swapped-in FIFO or device never blocks or streams forever),
// and only up to a size the caller allows.
#include <cstddef>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace mavelin {

// The file's bytes. Fails with the system's text ("… (os error N)"): a folder with
// EISDIR's, another kind of file with EINVAL's, a file larger than `max_bytes` with
// EFBIG's. Never blocks on a FIFO. Never throws.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace mavelin
