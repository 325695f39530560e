#pragma once
// A thin RAII layer over TagLib's file classes: one opener that owns the file stream and
// the TagLib file read from it (tags and audio properties, default read style). The path
// goes to the system as its bytes, unconverted, and only a regular file is opened
// (core/regular_file.hpp). Nothing here knows about tracks or
// libraries; callers word the failures. No lock is taken: one open file belongs to one
// thread at a time, separate files may be opened on any threads.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "lib/taglib/tag_types.hpp"

namespace TagLib {
class File;
class IOStream;
}  // namespace TagLib

namespace mavelin::taglib {

class WriteStream;

// How the file's format is found.
enum class Detection {
    // The extension alone, letter case ignored; the content is never looked at.
    extension,
    // The content's signature first (a misnamed file is read as what it is), then the
    // extension for formats without a reliable signature.
    content_then_extension,
};

// Read-only, or read-write where the file allows it (read-only otherwise, with saves failing).
enum class Access { read, read_write };

class Error : public mavelin::Error {
public:
    enum class Kind {
        cannot_open,     // the system refused the file; system_errno() says why (0 when unknown)
        empty,           // the file has no bytes
        unknown_format,  // no reader for the format found
        unreadable,      // the reader found the format but could not parse the file
    };
    Error(Kind kind, std::string message, int system_errno = 0, bool at_name = false)
        : mavelin::Error(std::move(message)), kind_(kind), errno_(system_errno), at_name_(at_name) {}
    Kind kind() const noexcept { return kind_; }
    int system_errno() const noexcept { return errno_; }
    // cannot_open only: the name could not be looked at or leads to no regular file, so
    // nothing was opened (core/regular_file.hpp).
    bool at_name() const noexcept { return at_name_; }

private:
    Kind kind_;
    int errno_;
    bool at_name_;
};

class OpenFile {
public:
    // Throws taglib::Error. With content_then_extension, a file whose extension names a
    // format it does not parse as counts as unknown_format (there was no signature to go by).
    OpenFile(const std::string& path, Detection detection, Access access);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    TagLib::File& file() const noexcept { return *file_; }
    // The items of the file's primary tag, or of the first tag it has, as the file's
    // format maps them; empty without a tag.
    PropertyMap properties() const;
    // Empty when the reader measured nothing. For an MPEG stream the length basis takes a
    // few more small reads: a frame search and a few frame headers at two places without
    // a Xing or VBRI header, a search for the first frame with one.
    std::optional<AudioProperties> audio_properties() const;
    // The file's length in bytes when it was opened.
    std::uint64_t size() const noexcept { return size_; }
    // Whether the format came from the content's signature rather than from the extension.
    bool format_by_signature() const noexcept { return by_signature_; }
    // The errno of the first write to the file that failed (a full disk), 0 while none has:
    // TagLib reports a save as done all the same, over a file cut where the write stopped.
    int write_error() const noexcept;

private:
    // Declared first so that it outlives the file read from it.
    std::unique_ptr<TagLib::IOStream> stream_;
    std::unique_ptr<TagLib::File> file_;
    std::uint64_t size_ = 0;
    bool by_signature_ = false;
    const WriteStream* writer_ = nullptr;  // the stream's, when the file is open for writing
};

}  // namespace mavelin::taglib
