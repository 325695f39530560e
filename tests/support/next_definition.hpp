#pragma once
// For a test program that takes over a C library call: the definition that comes after its
// own, the C library's, to hand the calls it leaves alone to.
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace mavelin::test {

// The next definition of the function `name`, as a `Fn`; a program without one cannot go on.
template <class Fn>
Fn next_definition(const char* name) {
    void* f = ::dlsym(RTLD_NEXT, name);
    if (!f) std::abort();
    return reinterpret_cast<Fn>(f);
}

// The one fault a test has armed (a `Fault` of the interposed call's own), if any, with the
// lock that the calls taken over and the test share: the calls come from any thread.
template <class Fault>
struct ArmedFault {
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::optional<Fault>& armed() {
        static std::optional<Fault> a;
        return a;
    }
};

}  // namespace mavelin::test
