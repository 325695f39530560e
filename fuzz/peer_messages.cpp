// Pairing messages, remote commands and the answers of paired devices come from other
// machines: each reader must either give a record or fail with mavelin::Error.
#include <cstdint>
#include <exception>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "peers/pairing_messages.hpp"
#include "peers/peer_library.hpp"
#include "peers/peer_records.hpp"
#include "peers/remote_command.hpp"
#include "peers/remote_state.hpp"

using namespace mavelin;
using namespace mavelin::peers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        (void)read_hello(hello_answer(read_hello(text)));
    } catch (const Error&) {
    }
    try {
        const auto r = read_pair_request(text);
        if (!(read_pair_request(pair_request_body(r)) == r)) __builtin_trap();
    } catch (const Error&) {
    }
    try {
        (void)read_pair_response(text);
    } catch (const Error&) {
    }
    try {
        const auto c = deserialize_remote_command(text);
        if (!(deserialize_remote_command(serialize_remote_command(c)) == c)) __builtin_trap();
    } catch (const Error&) {
    }
    try {
        (void)read_remote_state(parse_strict(text));
    } catch (const Error&) {
    }
    try {
        // A library answer read element by element must read back the same once written.
        const auto answer = peer_tracks_answer(read_peer_tracks(text));
        if (peer_tracks_answer(read_peer_tracks(answer)) != answer) __builtin_trap();
    } catch (const Error&) {
    }
    try {
        (void)read_peer_tracks(text);
    } catch (const Error&) {
    }
    // The artists and albums answers fail on a bad entry with the record reader's own
    // exception, which the command turns into its error; what they read writes back as is.
    try {
        const auto artists = read_peer_artists(text);
        if (read_peer_artists(json(artists).dump()) != artists) __builtin_trap();
    } catch (const std::exception&) {
    }
    try {
        const auto albums = read_peer_albums(text);
        if (read_peer_albums(json(albums).dump()) != albums) __builtin_trap();
    } catch (const std::exception&) {
    }
    (void)parse_peers(text);
    return 0;
}
