#pragma once
// Heap memory a finished job freed, handed back to the system. The C library keeps freed
// memory in the arena of the thread that freed it, and once a large block is freed it
// raises its thresholds so that later large blocks come from the arenas too and a free
// arena top is kept rather than given back; a job that runs on threads of its own (the
// report) then leaves more behind after each run.
namespace mavelin::glibc {

// Fixes the thresholds at the program's start: blocks of 4 MiB and more are mapped on
// their own and unmapped when freed, a free arena top above 128 KiB goes back to the
// system, and an arena grows by at most 32 KiB beyond what is asked (which is also what
// it keeps when it shrinks). Never throws.
void keep_heap_returnable() noexcept;

// Returns every arena's whole free pages to the system. Takes a few milliseconds on a
// large heap; never throws.
void return_free_memory() noexcept;

}  // namespace mavelin::glibc
