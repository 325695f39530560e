/*
 * Turns the pairing records into JSON and back, and bounds what comes in from another device. Each
 * reader parses strictly, pulls its fields through a `RecordReader` and then applies the limits,
 * so callers receive a record that is already cut to size or an exception. Whether a device id is
 * usable is not decided by the readers: both pairing sides call `valid_peer_device_id` themselves
 * before they store anything.
 */
#include "peers/pairing_messages.hpp"

#include <fmt/format.h>

#include "core/json_decode.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "peers/peer_records.hpp"

namespace mavelin::peers {

namespace {

// What another device sends is kept in the peer list and shown: each text and list is cut
// to what this program itself would send, and a token, pin or feed id beyond any real one
// fails the read.
constexpr std::size_t kLabelChars = 32;  // platform and version
constexpr std::size_t kTokenBytes = 256;
constexpr std::size_t kFingerprintBytes = 128;
constexpr std::size_t kFeedIdBytes = 64;

// Counts characters, not bytes, so a name with umlauts is not split inside a letter.
void cut(std::string& text, std::size_t chars) { text = std::string(utf8_prefix(text, chars)); }

// Rebuilds the list from empty through `append_unique_hosts`, so a received list obeys the same
// rules as one assembled here.
void bounded(std::vector<std::string>& hosts) {
    std::vector<std::string> kept;
    append_unique_hosts(kept, hosts);
    hosts = std::move(kept);
}

// The limit itself is allowed: a token of 256 bytes passes, one of 257 throws. These values are
// refused rather than cut because a shortened token or fingerprint would be a different one that
// never matches.
void at_most(std::string_view key, std::string_view text, std::size_t bytes) {
    if (text.size() > bytes) throw Error(fmt::format("field `{}` longer than {} bytes", key, bytes));
}

}  // namespace

// `api` is read but not compared with `kPeerApiVersion`, so a caller that cares about the version
// has to look at it.
Hello read_hello(std::string_view text) {
    const auto v = parse_strict(text);
    RecordReader r(v, "Hello");
    Hello h;
    r.required("api", h.api);
    r.required("device_id", h.device_id);
    r.required("name", h.name);
    r.required("platform", h.platform);
    r.required("version", h.version);
    r.required("pairing_open", h.pairing_open);
    // `feed_id` and `hosts` may be absent; the fields then keep their empty defaults.
    r.defaulted("feed_id", h.feed_id);
    r.defaulted("hosts", h.hosts);
    cut(h.name, kMaxPeerNameChars);
    cut(h.platform, kLabelChars);
    cut(h.version, kLabelChars);
    at_most("feed_id", h.feed_id, kFeedIdBytes);
    bounded(h.hosts);
    return h;
}

PairRequest read_pair_request(std::string_view text) {
    const auto v = parse_strict(text);
    RecordReader r(v, "PairRequest");
    PairRequest p;
    r.required("code", p.code);
    r.required("device_id", p.device_id);
    r.required("name", p.name);
    r.required("platform", p.platform);
    r.required("token_for_you", p.token_for_you);
    // Optional because a requester that cannot be called has neither to offer.
    r.defaulted("fingerprint", p.fingerprint);
    r.defaulted("https_port", p.https_port);
    r.required("hosts", p.hosts);
    cut(p.name, kMaxPeerNameChars);
    cut(p.platform, kLabelChars);
    at_most("token_for_you", p.token_for_you, kTokenBytes);
    if (p.fingerprint) at_most("fingerprint", *p.fingerprint, kFingerprintBytes);
    bounded(p.hosts);
    return p;
}

PairResponse read_pair_response(std::string_view text) {
    const auto v = parse_strict(text);
    RecordReader r(v, "PairResponse");
    PairResponse p;
    r.required("device_id", p.device_id);
    r.required("name", p.name);
    r.required("platform", p.platform);
    r.required("token_for_you", p.token_for_you);
    // Required here, unlike in the request, but 0 is accepted; `pair_with_peer` then falls back to
    // the port it called.
    r.required("https_port", p.https_port);
    r.required("hosts", p.hosts);
    cut(p.name, kMaxPeerNameChars);
    cut(p.platform, kLabelChars);
    at_most("token_for_you", p.token_for_you, kTokenBytes);
    bounded(p.hosts);
    return p;
}

namespace {
// Converting to `sorted_json` is what orders the keys. Text that is not valid UTF-8 makes `dump`
// throw, so callers must be ready for an exception.
std::string sorted_dump(const json& v) { return sorted_json(v).dump(); }
}  // namespace

std::string hello_answer(const Hello& h) { return sorted_dump(json(h)); }
std::string pair_response_answer(const PairResponse& r) { return sorted_dump(json(r)); }
std::string pair_request_body(const PairRequest& r) { return dump(json(r)); }

bool valid_peer_device_id(std::string_view id) noexcept {
    if (id.size() > 128 || trim_unicode(id).empty()) return false;
    // `unsigned char` matters: as a signed `char`, the bytes of non-ASCII letters would be
    // negative, fall below 0x20 and be refused.
    for (unsigned char c : id)
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace mavelin::peers
