#pragma once
// The three records of pairing: who a device is (Hello, the answer of GET
// "/api/v2/hello"), the requester's half (PairRequest, the body of POST "/api/v2/pair") and
// the answerer's half (PairResponse). Readers take outside input by the strict rules of
// core/json_decode.hpp and throw mavelin::Error with the reader's text. What they keep is
// bounded: names cut to 40 characters, platform and version to 32, hosts to 16 distinct
// address-like entries; a token, fingerprint or feed id longer than any real one fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace mavelin::peers {

inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::uint32_t kPeerApiVersion = 2;

struct Hello {
    std::uint32_t api = kPeerApiVersion;
    std::string device_id;
    std::string name;
    std::string platform;
    std::string version;
    bool pairing_open = false;
    std::string feed_id;
    std::vector<std::string> hosts;
    bool operator==(const Hello&) const = default;
};
MAVELIN_RECORD_WRITER(Hello, api, device_id, name, platform, version, pairing_open, feed_id, hosts)

struct PairRequest {
    std::string code;
    std::string device_id;
    std::string name;
    std::string platform;
    std::string token_for_you;
    std::optional<std::string> fingerprint;
    std::optional<std::uint16_t> https_port;
    std::vector<std::string> hosts;
    bool operator==(const PairRequest&) const = default;
};
MAVELIN_RECORD_WRITER(PairRequest, code, device_id, name, platform, token_for_you, fingerprint, https_port, hosts)

struct PairResponse {
    std::string device_id;
    std::string name;
    std::string platform;
    std::string token_for_you;
    std::uint16_t https_port = 0;
    std::vector<std::string> hosts;
    bool operator==(const PairResponse&) const = default;
};
MAVELIN_RECORD_WRITER(PairResponse, device_id, name, platform, token_for_you, https_port, hosts)

Hello read_hello(std::string_view text);
PairRequest read_pair_request(std::string_view text);
PairResponse read_pair_response(std::string_view text);

// Answers: compact, keys in ascending byte order.
std::string hello_answer(const Hello& h);
std::string pair_response_answer(const PairResponse& r);
// The request body: compact, keys in declaration order.
std::string pair_request_body(const PairRequest& r);

// A device id that can name a credential entry and a "peer://" path: not blank, at most
// 128 bytes, no "/" and no control character.
bool valid_peer_device_id(std::string_view id) noexcept;

}  // namespace mavelin::peers
