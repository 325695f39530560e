#pragma once
// Small fixture trees for the index tool's tests, and a way to start the built tool
// in a chosen folder and capture what it prints.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ipcindex_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + p.string());
}

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempTree {
public:
    TempTree() {
        std::string pattern = (fs::temp_directory_path() / "ipcindex-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    ~TempTree() {
        std::error_code ec;
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root_, ec);
    }

    const fs::path& root() const { return root_; }
    fs::path operator/(std::string_view rel) const { return root_ / rel; }

    // Writes each (relative path, content) pair, creating folders as needed.
    void write(const std::vector<std::pair<std::string, std::string>>& files) const {
        for (const auto& [rel, content] : files) write_file(root_ / rel, content);
    }

private:
    fs::path root_;
};

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Starts `argv[0]` (a path) with `argv` in `working_folder`, the variables of `env`
// ("NAME=value") added to this process's own; its standard output goes to
// `stdout_file` when one is named (then `out` stays empty).
inline ToolRun run_program(const fs::path& working_folder, const std::vector<std::string>& argv,
                           const std::vector<std::string>& env = {}, const char* stdout_file = nullptr) {
    TempTree capture;
    const fs::path out_file = capture / "out", err_file = capture / "err";
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int out = ::open(stdout_file ? stdout_file : out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(working_folder.c_str()) != 0) {
            ::_exit(127);
        }
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ToolRun run;
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.out = read_file(out_file);
    run.err = read_file(err_file);
    return run;
}

// Starts the built tool with `working_folder` as its current folder; its standard output
// goes to `stdout_file` when one is named (then `out` stays empty).
inline ToolRun run_tool(const fs::path& working_folder, const char* stdout_file = nullptr) {
    // An argument must be ignored; pass one to show it.
    return run_program(working_folder, {MAVELIN_BINARY_DIR "/bin/ipcindex", "--ignored"}, {}, stdout_file);
}

// The document without its "Regenerated: " line, which is the only line a second
// run over the same tree may change.
inline std::string without_timestamp(const std::string& text) {
    std::istringstream in(text);
    std::string line, kept;
    while (std::getline(in, line)) {
        if (line.rfind("Regenerated: ", 0) == 0) continue;
        kept += line + "\n";
    }
    return kept;
}

}  // namespace ipcindex_test
