#pragma once
// The tags of a file as readers that are not ours report them, for tests that write tags.
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/json.hpp"

namespace mavelin::test {

// The standard output of a shell command.
inline std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        std::array<char, 4096> buf{};
        while (std::size_t n = std::fread(buf.data(), 1, buf.size(), f)) out.append(buf.data(), n);
        ::pclose(f);
    }
    return out;
}

// The file's tags as a reader that is not ours reports them, keys in lower case: ffprobe
// for the containers it reads tags of, python3-mutagen for the ID3 chunk of a WAV file.
inline json probe_tags(const std::filesystem::path& p) {
    std::string out;
    if (p.extension() == ".wav") {
        out = run("/usr/bin/python3 -c \"import json,sys,mutagen; t=mutagen.File(sys.argv[1]).tags or {}; "
                  "m={'TIT2':'title','TPE1':'artist','TALB':'album','TCON':'genre','TRCK':'track','TDRC':'date'}; "
                  "print(json.dumps({'format':{'tags':{m[k]:str(t[k]) for k in m if k in t}}}))\" '" +
                  p.string() + "'");
    } else {
        out = run("ffprobe -v quiet -print_format json -show_entries format_tags '" + p.string() + "'");
    }
    json tags = json::object();
    auto j = json::parse(out, nullptr, false);
    if (j.is_object() && j.contains("format") && j["format"].contains("tags"))
        for (auto& [k, v] : j["format"]["tags"].items()) {
            std::string key = k;
            for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            tags[key] = v;
        }
    return tags;
}

}  // namespace mavelin::test
