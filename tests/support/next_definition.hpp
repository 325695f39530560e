#pragma once
// For a test program that takes over a C library call: the definition that comes after its
// own, the C library's, to hand the calls it leaves alone to.
#include <dlfcn.h>

#include <cstdlib>

namespace mavelin::test {

// The next definition of the function `name`, as a `Fn`; a program without one cannot go on.
template <class Fn>
Fn next_definition(const char* name) {
    void* f = ::dlsym(RTLD_NEXT, name);
    if (!f) std::abort();
    return reinterpret_cast<Fn>(f);
}

}  // namespace mavelin::test
