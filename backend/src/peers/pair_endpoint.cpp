// The answering side of pairing: POST "/api/v2/pair" with the code this device shows.
#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/random_token.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "peers/device_identity.hpp"
#include "peers/pairing_window.hpp"
#include "peers/peer_api.hpp"
#include "platform/secret_store.hpp"
#include "server/failed_logins.hpp"
#include "sync/sync_context.hpp"

namespace mavelin::peers {

namespace {
// Lower bound on the requester's token, counted in bytes of its text. The upper bound has already
// been enforced by `read_pair_request`.
constexpr std::size_t kMinTokenBytes = 24;

StatusError refused(http::Status status, std::string message) { return {status, std::move(message)}; }
}  // namespace

// The checks run in a fixed order: body, code, device id, token length. Nothing is stored until
// they have all passed. Two tokens cross here: the requester's goes into the secret store, while
// the one made here is handed over in the answer and kept only as a hash.
StatusResult handle_pair_request(std::string_view body, const PeerApiContext& ctx, const sync::SyncContext& sc,
                                 const boost::asio::ip::address& caller) {
    using http::Status;
    PairRequest request;
    // Reading comes before the code check, so a malformed body costs the caller none of its tries.
    try {
        request = read_pair_request(body);
    } catch (const std::exception& e) {
        return refused(Status::bad_request, std::string("body: ") + e.what());
    }

    // An accepted code closes the window at once. A refusal further down therefore still uses the
    // code up, and the next attempt needs a newly opened window.
    const auto check = verify_pairing_code(request.code, server::attempt_source(caller));
    switch (check.kind) {
        case PairCodeCheck::Kind::NoWindow:
            return refused(Status::forbidden, std::string(kPairingClosedText));
        case PairCodeCheck::Kind::Expired:
            return refused(Status::forbidden, std::string(kPairingExpiredText));
        case PairCodeCheck::Kind::WrongCode:
            // Zero is reached in two ways: this caller has used its own tries, or the wrong codes
            // of all callers together have ended the window.
            if (check.remaining == 0)
                return refused(Status::forbidden, "Falscher Code — Kopplung beendet, bitte neu starten");
            return refused(Status::forbidden, fmt::format("Falscher Code ({} Versuche übrig)", check.remaining));
        case PairCodeCheck::Kind::Accepted:
            break;
    }

    // The id names a credential entry and a "peer://" address, so it is bounded as the
    // joining side bounds it.
    if (trim_unicode(request.device_id).empty() || request.device_id == sc.device_id ||
        !valid_peer_device_id(request.device_id))
        return refused(Status::bad_request, "ungültige Geräte-ID");
    if (request.token_for_you.size() < kMinTokenBytes) return refused(Status::bad_request, "Token zu kurz");

    std::string token;
    // Made before the first write, so a failing random source leaves neither a secret nor a record
    // behind.
    try {
        token = random_token(32);
    } catch (const std::exception& e) {
        return refused(Status::internal_server_error, e.what());
    }
    // The secret goes in before the record, so no record is saved for a device whose token could
    // not be stored.
    if (auto stored = secrets::store_secret("peer." + request.device_id, request.token_for_you); !stored)
        return refused(Status::internal_server_error, stored.error());

    PeerRecord record;
    record.device_id = request.device_id;
    record.name = std::string(utf8_prefix(request.name, kMaxPeerNameChars));
    record.platform = request.platform;
    record.hosts = request.hosts;
    // A requester that other devices cannot call sends neither port nor fingerprint. Its record
    // then holds port 0 and an empty fingerprint.
    record.https_port = request.https_port.value_or(0);
    record.fingerprint = request.fingerprint ? ascii_lower(*request.fingerprint) : std::string();
    record.incoming_hash = sha256_hex(token);
    record.paired_at = now_rfc3339();
    if (auto saved = upsert_peer_record(*ctx.settings_handle, record); !saved)
        return refused(Status::internal_server_error, saved.error());
    if (ctx.on_peers_changed) ctx.on_peers_changed("paired");

    // Positional initialisation: the order has to follow the fields of `PairResponse`. `token`
    // leaves here in plain form, the counterpart of the hash saved above.
    PairResponse response{sc.device_id,   device_name(*ctx.settings_handle), std::string(kPlatform), token,
                          ctx.https_port, own_host_list()};
    try {
        return pair_response_answer(response);
    } catch (const std::exception& e) {
        return refused(Status::internal_server_error, e.what());
    }
}

}  // namespace mavelin::peers
