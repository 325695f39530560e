#include "lib/glibc/free_memory.hpp"

#include <malloc.h>

namespace mavelin::glibc {

void keep_heap_returnable() noexcept {
    // Setting either one also stops the library from moving both as blocks are freed.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

void return_free_memory() noexcept { malloc_trim(0); }

}  // namespace mavelin::glibc
