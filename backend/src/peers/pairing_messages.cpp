#include "peers/pairing_messages.hpp"

#include "core/json_decode.hpp"
#include "core/text.hpp"

namespace mavelin::peers {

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
    r.defaulted("feed_id", h.feed_id);
    r.defaulted("hosts", h.hosts);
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
    r.defaulted("fingerprint", p.fingerprint);
    r.defaulted("https_port", p.https_port);
    r.required("hosts", p.hosts);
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
    r.required("https_port", p.https_port);
    r.required("hosts", p.hosts);
    return p;
}

namespace {
std::string sorted_dump(const json& v) { return sorted_json(v).dump(); }
}  // namespace

std::string hello_answer(const Hello& h) { return sorted_dump(json(h)); }
std::string pair_response_answer(const PairResponse& r) { return sorted_dump(json(r)); }
std::string pair_request_body(const PairRequest& r) { return dump(json(r)); }

bool valid_peer_device_id(std::string_view id) noexcept {
    if (id.size() > 128 || trim_unicode(id).empty()) return false;
    for (unsigned char c : id)
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    return true;
}

}  // namespace mavelin::peers
