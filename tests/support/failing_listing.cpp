// The listing calls are taken over for the whole test program that links this file: the
// program's own definitions come before the C library's, for the core library too. Each
// one hands over to the C library's (found with RTLD_NEXT) for every stream but those of
// the chosen folder.
#include "support/failing_listing.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/next_definition.hpp"

namespace mavelin::test {

namespace {

struct Armed {
    std::string folder;  // normal form, without a trailing separator
    std::size_t entries = 0;
    int error = EIO;
};

using Slot = ArmedFault<Armed>;
// The streams of the folder, with the entries read from each.
std::map<DIR*, std::size_t>& streams() {
    static std::map<DIR*, std::size_t> s;
    return s;
}

std::string normal(const std::filesystem::path& p) {
    std::string s = std::filesystem::absolute(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

// Whether reading the next entry of `d` is to fail (errno is set then).
bool breaks_off(DIR* d) {
    std::lock_guard g(Slot::lock());
    auto it = streams().find(d);
    if (it == streams().end() || !Slot::armed()) return false;
    if (it->second >= Slot::armed()->entries) {
        errno = Slot::armed()->error;
        return true;
    }
    ++it->second;
    return false;
}

}  // namespace

FailingListing::FailingListing(const std::filesystem::path& folder, std::size_t entries, int error) {
    std::lock_guard g(Slot::lock());
    if (Slot::armed()) throw std::logic_error("one failing listing at a time");
    Slot::armed() = Armed{normal(folder), entries, error};
}

FailingListing::~FailingListing() {
    std::lock_guard g(Slot::lock());
    Slot::armed().reset();
    streams().clear();
}

}  // namespace mavelin::test

using namespace mavelin::test;

extern "C" DIR* opendir(const char* name) {
    static const auto real = next_definition<DIR* (*)(const char*)>("opendir");
    DIR* d = real(name);
    if (!d || !name) return d;
    std::lock_guard g(Slot::lock());
    if (Slot::armed() && normal(name) == Slot::armed()->folder) streams()[d] = 0;
    return d;
}

extern "C" dirent* readdir(DIR* d) {
    static const auto real = next_definition<dirent* (*)(DIR*)>("readdir");
    if (breaks_off(d)) return nullptr;
    return real(d);
}

extern "C" dirent64* readdir64(DIR* d) {
    static const auto real = next_definition<dirent64* (*)(DIR*)>("readdir64");
    if (breaks_off(d)) return nullptr;
    return real(d);
}

extern "C" int closedir(DIR* d) {
    static const auto real = next_definition<int (*)(DIR*)>("closedir");
    {
        std::lock_guard g(Slot::lock());
        streams().erase(d);
    }
    return real(d);
}
