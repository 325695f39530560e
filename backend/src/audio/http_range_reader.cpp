#include "audio/http_range_reader.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/ascii.hpp"
#include "core/error.hpp"

namespace mavelin::audio {

namespace {

// Large enough that a decoder reading front to back asks a few times a minute even for
// lossless audio, small enough that a seek does not wait long for its piece.
constexpr std::uint64_t kPiece = 1024 * 1024;
// A server that answers every range with the whole file: no track of sense is larger.
constexpr std::size_t kMaxWholeBody = 512u * 1024 * 1024;
// A piece, or the whole file of a server that ignores ranges (a transcoded stream comes
// so), takes as long as the link needs: only a server that sends nothing for this long
// has gone. A total time-out cut long tracks off over a slow link.
constexpr std::chrono::seconds kStall{15};

// Media servers answer a stream they cannot send with an error document and status 200;
// decoding that as audio would only say "invalid data".
bool is_document(const net::Response& response) {
    const std::string type = ascii_lower(response.plain_header("Content-Type").value_or(""));
    return type.starts_with("application/json") || type.starts_with("text/xml") || type.starts_with("application/xml") ||
           type.starts_with("text/html");
}

// Both answers name the header and differ in it.
bool differs(const std::optional<std::string>& first, const std::optional<std::string>& now) {
    return first && now && *first != *now;
}

}  // namespace

bool is_http_address(std::string_view address) noexcept {
    const std::string scheme = ascii_lower(address.substr(0, 8));
    return scheme.starts_with("http://") || scheme == "https://";
}

HttpRangeReader::HttpRangeReader(std::string url)
    : client_(net::builder().reuse_connections().max_body_bytes(kMaxWholeBody).build()), url_(std::move(url)) {
    fetch(0);
}

void HttpRangeReader::fetch(std::uint64_t offset) {
    net::Request request;
    request.url = url_;
    request.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + kPiece - 1)});
    // A range counts in the bytes as sent: of a compressed answer, they are no offsets of
    // the file, and its pieces do not decompress alone.
    request.headers.push_back({"Accept-Encoding", "identity"});
    request.timeout = net::kNoTotalTimeout;
    request.stall_timeout = kStall;
    net::Response response = client_.send(request);
    // Past the end: of a known length, or, for a server that names none ("/*"), anywhere
    // after a first piece came (nothing is there to send).
    if (response.status == 416 && (size_ ? offset >= *size_ : fetched_)) {
        piece_.clear();
        piece_start_ = offset;
        return;
    }
    if (response.success() && is_document(response)) throw Error("the server sent no audio but a document");
    if (response.success()) {
        // Pieces of a file replaced or re-tagged since the first one joined to those would
        // decode as noise or not at all.
        auto etag = response.plain_header("ETag"), last_modified = response.plain_header("Last-Modified");
        if (fetched_) {
            const auto range = response.plain_header("Content-Range");
            const auto total = response.status == 200 ? std::optional<std::uint64_t>(response.body.size())
                                                      : (range ? net::content_range_total(*range) : std::nullopt);
            if (differs(etag_, etag) || differs(last_modified_, last_modified) || (size_ && total && *total != *size_))
                throw Error("the file changed on the server");
        } else {
            fetched_ = true;
            etag_ = std::move(etag);
            last_modified_ = std::move(last_modified);
        }
    }
    if (response.status == 200) {
        piece_ = std::move(response.body);
        piece_start_ = 0;
        size_ = piece_.size();
        whole_ = true;
        return;
    }
    if (response.status != 206) throw Error("HTTP " + net::status_description(response.status));
    const auto range = response.plain_header("Content-Range");
    const auto first = range ? net::content_range_first(*range) : std::nullopt;
    if (!first || *first != offset) throw Error("the server sent another part of the file than asked for");
    if (auto total = net::content_range_total(*range)) size_ = *total;
    piece_ = std::move(response.body);
    piece_start_ = offset;
}

std::size_t HttpRangeReader::read(std::span<std::uint8_t> out) {
    if (out.empty() || (size_ && pos_ >= *size_)) return 0;
    const bool in_hand = pos_ >= piece_start_ && pos_ < piece_start_ + piece_.size();
    if (!in_hand) {
        if (whole_) return 0;
        fetch(pos_);
        if (piece_.empty()) return 0;
    }
    const auto at = static_cast<std::size_t>(pos_ - piece_start_);
    const std::size_t n = std::min(out.size(), piece_.size() - at);
    std::memcpy(out.data(), piece_.data() + at, n);
    pos_ += n;
    return n;
}

bool HttpRangeReader::seek(std::uint64_t offset) {
    pos_ = offset;
    return true;
}

}  // namespace mavelin::audio
