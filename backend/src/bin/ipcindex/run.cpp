/*
 * Turns a working folder into four written documents and an exit status. The sources are read and
 * extracted one after another into a single Extraction, which is sorted before the documents are
 * built from it. Progress and failures go to one stream; the other gets its closing line after the
 * last document is written.
 */
#include "ipcindex/run.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include "ipcindex/documents.hpp"
#include "ipcindex/extraction.hpp"
#include "ipcindex/source_scan.hpp"
#include "ipcindex/texts.hpp"

namespace fs = std::filesystem;

namespace ipcindex {
namespace {

// Writes `content` as the whole file; on failure returns the system's error text.
bool write_document(const fs::path& file, const std::string& content, std::string& error) {
    // Cleared so that an error left by an earlier call cannot be reported as this one's.
    errno = 0;
    std::FILE* stream = std::fopen(file.c_str(), "wb");
    if (stream == nullptr) {
        error = std::generic_category().message(errno);
        return false;
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), stream) == content.size();
    // Saved before fclose, which may change errno.
    int saved = errno;
    // Buffered bytes may reach the disk only now, so a full disk can first show here; the document
    // counts as written when both steps succeed.
    const bool closed = std::fclose(stream) == 0;
    if (written && closed) return true;
    if (written) saved = errno;
    // EIO stands in when the failing call left no error number.
    error = std::generic_category().message(saved != 0 ? saved : EIO);
    return false;
}

std::int64_t seconds_now() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int run(const fs::path& working_folder, std::ostream& out, std::ostream& err) {
    const auto at = locate(working_folder);
    if (!at) {
        err << "ipcindex: could not find " << texts::kBackendFolder
            << "/src/ \u2014 run from repo root\n";
        return kExitNoSourceRoot;
    }

    std::error_code ec;
    fs::create_directories(at->output_folder, ec);
    // The error code is tested rather than the return value, which is also false when the folder
    // already exists.
    if (ec) {
        err << "ipcindex: create docs/generated: " << ec.message() << "\n";
        return kExitFatal;
    }

    const auto files = collect_source_files(at->source_root);
    // Counts the files found, including those the loop below passes over as unreadable or not
    // UTF-8.
    err << "ipcindex: scanning " << files.size() << " files\n";
    err.flush();

    Extraction found;
    for (const auto& path : files) {
        const auto source = read_source_file(path, at->source_root);
        if (!source) continue;
        found.add_file(source->display_path, source->text, source->lines);
    }
    found.sort();

    // The contents are all built before the first file is opened, so an exception while building
    // leaves the existing documents untouched.
    const struct {
        const char* file;
        const char* label;
        std::string content;
    } documents[] = {
        {"commands.md", "write commands.md", commands_document(found)},
        {"events.md", "write events.md", events_document(found)},
        {"tables.md", "write tables.md", tables_document(found)},
        {"README.md", "write generated README", readme_document(found, format_utc_timestamp(seconds_now()))},
    };
    // The first failure ends the run, and documents written before it stay: if tables.md fails,
    // commands.md and events.md are already new.
    for (const auto& doc : documents) {
        std::string error;
        if (!write_document(at->output_folder / doc.file, doc.content, error)) {
            err << "ipcindex: " << doc.label << ": " << error << "\n";
            return kExitFatal;
        }
    }

    // The events figure counts distinct names, not the places that emit them.
    out << "ipcindex: wrote " << found.commands.size() << " commands, " << found.events.size()
        << " events, " << found.tables.size() << " tables \u2192 " << at->output_folder.native()
        << "\n";
    return kExitOk;
}

}  // namespace ipcindex
