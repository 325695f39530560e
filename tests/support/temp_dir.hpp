#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace mavelin::test {

// A fresh folder under the system temporary folder, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
    std::string str() const { return path_.string(); }
    // A private runtime folder inside (created, mode 0700), for XDG_RUNTIME_DIR: programs
    // under test keep their sockets and sound-server folders there, not in /tmp.
    std::string runtime_dir() const;

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, std::string_view content);
std::string read_file(const std::filesystem::path& p);

// Sets an environment variable for the lifetime of the guard (empty optional unsets it).
class EnvGuard {
public:
    EnvGuard(std::string name, const char* value);
    ~EnvGuard();

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace mavelin::test
