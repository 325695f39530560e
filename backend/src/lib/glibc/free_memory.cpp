#include "lib/glibc/free_memory.hpp"

#include <malloc.h>

#include <mutex>

namespace mavelin::glibc {

void keep_heap_returnable() noexcept {
    // Setting either one also stops the library from moving both as blocks are freed.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    // The margin an arena takes beyond a request as it grows is also what it keeps of its
    // top when it shrinks, and no trim hands back the top of a thread's arena: with one
    // arena per pool thread that ever ran, the default 128 KiB each stayed resident for
    // good. A smaller margin costs the pools nothing that shows.
    mallopt(M_TOP_PAD, 32 * 1024);
}

void return_free_memory() noexcept {
    // The library sets its arenas up at its first use, and a trim that finds them marked as
    // set up while another thread still fills them in reads empty bins. Where the library's
    // own malloc has run, as in the program, that was before any thread began; where
    // another allocator takes every request (the sanitizers'), the first trims are that
    // first use, and two of them at once crashed. So the first one runs alone.
    static std::once_flag first;
    bool trimmed = false;
    std::call_once(first, [&] {
        malloc_trim(0);
        trimmed = true;
    });
    if (!trimmed) malloc_trim(0);
}

}  // namespace mavelin::glibc
