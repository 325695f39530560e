#pragma once
// Writing all of a buffer at a place in an open file: a write the system cuts short or
// interrupts goes on where it stopped, so a caller only ever sees all written or an error.
#include <cstdint>
#include <string_view>

namespace mavelin {

// Writes `bytes` at `offset` of `fd` (the file position is left alone). Answers 0 when all
// of it is written, else the errno of the write that failed (EIO for one that wrote nothing).
int write_all_at(int fd, std::string_view bytes, std::uint64_t offset) noexcept;

}  // namespace mavelin
