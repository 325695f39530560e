#pragma once
// A track a server hands out at an http(s) address, read as a seekable file: each read
// outside the bytes in hand asks the server for the next piece from that offset (a Range
// request over one kept-alive connection), so a seek or a tag at the end of the file costs
// one request, not the whole file. A server that ignores ranges sends the whole body,
// which is then kept in an unnamed temporary file (in the cache folder, else the temporary
// one), however long the track: a long high-resolution or DSD file runs to gigabytes. A
// request fails when the server sends nothing for 15 seconds, not after a total time.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/byte_reader.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace mavelin::audio {

// The address is one HttpRangeReader opens (http:// or https://, the scheme in any case).
bool is_http_address(std::string_view address) noexcept;

// A server's answer in place of the bytes asked for: an error status ("HTTP <status>"),
// or a document instead of audio (the error answer of a media server, kept here) with the
// status it came with. Whose refusal it is, the address's or the file's, the source knows.
class RefusedRead : public Error {
public:
    RefusedRead(const std::string& what, long status, std::string document)
        : Error(what), status_(status), document_(std::move(document)) {}
    long status() const noexcept { return status_; }
    const std::string& document() const noexcept { return document_; }

private:
    long status_;
    std::string document_;
};

class HttpRangeReader final : public ByteReader {
public:
    // Asks for the first piece. Throws RefusedRead for an answer that is not the piece, or
    // mavelin::Error (the transfer's failure text), never naming the address: it may carry
    // the server's credentials.
    explicit HttpRangeReader(std::string url);

    // Blocks on the server when the position is outside the piece in hand; throws as the
    // constructor does.
    std::size_t read(std::span<std::uint8_t> out) override;
    bool seek(std::uint64_t offset) override;
    std::optional<std::uint64_t> size() const noexcept override { return size_; }
    std::uint64_t position() const noexcept override { return pos_; }

private:
    // `again`: the piece was refused for the moment once already.
    void fetch(std::uint64_t offset, bool again = false);

    // The whole file of a server that ignored the range; closed with the reader.
    struct WholeFile;

    net::HttpClient client_;
    std::string url_;
    std::optional<std::uint64_t> size_;
    std::string piece_;
    std::uint64_t piece_start_ = 0;
    std::shared_ptr<WholeFile> whole_;  // the server ignored the range: the file is here
    bool fetched_ = false;
    // The validators of the first answer: a later piece with others is of another file.
    std::optional<std::string> etag_, last_modified_;
    std::uint64_t pos_ = 0;
};

}  // namespace mavelin::audio
