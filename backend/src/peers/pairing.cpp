/*
 * Runs pairing as this device starts it, in either role. The showing side makes sure the LAN
 * server is up with TLS, opens the process-wide window and wraps its code in a link and QR code.
 * The joining side probes an address, then posts the code together with a fresh token, pinned to
 * the certificate fingerprint it was given, and turns the answer into a stored secret and a peer
 * record. `peer_pair_body` gathers this device's identity and endpoint from the shared contexts
 * and leaves the exchange itself to `pair_with_peer`. Failures come back as `Result` texts meant
 * for display.
 */
#include "peers/pairing.hpp"

#include "core/ascii.hpp"
#include "core/random_token.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "peers/device_identity.hpp"
#include "peers/pairing_messages.hpp"
#include "peers/pairing_window.hpp"
#include "peers/peer_api_context.hpp"
#include "peers/peer_client.hpp"
#include "peers/peer_sync.hpp"
#include "platform/secret_store.hpp"
#include "server/lan_address.hpp"
#include "server/lan_server.hpp"
#include "server/remote_api_config.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_hooks.hpp"

namespace mavelin::peers {

Result<PairingOpenResult> pairing_open_body(const settings::SettingsDatabase& db, server::LanServer& lan) {
    // Checked before the server is touched, so asking for a code while the switch is off does not
    // start it.
    if (!server::load_remote_api_config(db).enabled)
        return fail("Erst „Andere Geräte dürfen sich verbinden“ einschalten.");
    auto started = lan.ensure_started();
    if (!started) return fail(started.error());
    // The context outlives a stop of the server: after a start whose front failed it still
    // names the earlier front's port and certificate, which no device reaches any more.
    auto ctx = peer_api_context();
    if (!started.value()->tls || !ctx) return fail("Verbindungen sind auf diesem Gerät nicht verfügbar (TLS).");
    PairingOpenResult r;
    // Opened only after the checks above: a failed call leaves an earlier code valid, while a
    // successful one replaces it.
    r.code = open_pairing_window();
    r.expires_in = kPairingSeconds;
    r.fingerprint_short = short_fingerprint(ctx->tls_fingerprint);
    r.name = device_name(db);
    // Without a LAN address there is no link and no QR code, but the code is still returned and
    // can be typed in by hand.
    if (auto ip = server::primary_lan_ip()) {
        r.pair_uri = build_pair_link(*ip, ctx->https_port, ctx->tls_fingerprint, r.code, r.name);
        r.qr_svg = pair_qr_svg(*r.pair_uri);
    }
    return r;
}

Result<PeerProbeResult> peer_probe_body(std::string_view host, std::uint16_t port) {
    auto probe = probe_peer_hello(trim_unicode(host), port);
    if (!probe) return fail(probe.error());
    const auto& [hello, fp] = probe.value();
    return PeerProbeResult{hello.device_id, hello.name,  hello.platform, hello.version, hello.pairing_open, fp,
                           short_fingerprint(fp)};
}

// Makes one request and writes only after a usable answer: first the received token, then the
// record. The arguments are taken as already checked against this device's own certificate, which
// `peer_pair_body` does beforehand.
Result<PeerRecord> pair_with_peer(const settings::SettingsDatabase& db, std::string_view own_device_id,
                                  const OwnEndpoint& own, std::string_view host, std::uint16_t port,
                                  std::string_view fingerprint, std::string_view code) {
    const auto pin = ascii_lower(fingerprint);
    // Sent in plain form in the request and kept here only as the record's `incoming_hash`.
    const auto token = random_token(32);
    PairRequest request;
    request.code = std::string(trim_unicode(code));
    request.device_id = std::string(own_device_id);
    request.name = device_name(db);
    request.platform = std::string(kPlatform);
    request.token_for_you = token;
    // Left unset when other devices may not call this one; the answering side then records no port
    // and no fingerprint for it.
    if (own) {
        request.fingerprint = own->first;
        request.https_port = own->second;
    }
    request.hosts = own_host_list();
    auto answer = peer_post_pair(host, port, pin, request);
    if (!answer) return fail(answer.error());
    const auto& response = answer.value();
    // Catches this device answering itself in cases where comparing fingerprints did not, for
    // example when no peer API context was available to compare with.
    if (response.device_id == own_device_id) return fail(std::string(kSelfPairText));
    // The id names a credential entry and "peer://" paths.
    if (!valid_peer_device_id(response.device_id)) return fail("ungültige Geräte-ID");
    if (auto stored = secrets::store_secret("peer." + response.device_id, response.token_for_you); !stored)
        return fail(stored.error());
    PeerRecord record;
    record.device_id = response.device_id;
    record.name = std::string(utf8_prefix(response.name, kMaxPeerNameChars));
    record.platform = response.platform;
    // The address that has just worked goes first, ahead of those the other device reports about
    // itself.
    record.hosts.emplace_back(bare_host(host));
    append_unique_hosts(record.hosts, response.hosts);
    // Port 0 means the other device named none, so the port that has just answered is kept. With
    // an answer of 0 after calling port 8443, the record says 8443.
    record.https_port = response.https_port != 0 ? response.https_port : port;
    // The pin comes from the caller, not from the answer: `PairResponse` carries no fingerprint.
    record.fingerprint = pin;
    record.incoming_hash = sha256_hex(token);
    record.paired_at = now_rfc3339();
    if (auto saved = upsert_peer_record(db, record); !saved) return fail(saved.error());
    // Only after the save, so that the woken sync can find the new record.
    wake_peer_sync();
    return record;
}

Result<PeerView> peer_pair_body(const settings::SettingsDatabase& db, std::string_view host, std::uint16_t port,
                                std::string_view fingerprint, std::string_view code) {
    // Supplies the device id that the request carries, so pairing cannot start before sync is set
    // up.
    auto sc = sync::sync_context_when_set();
    if (!sc) return fail(std::string(kSyncNotReadyText));
    auto ctx = peer_api_context();
    // A pin of this device's own certificate is its own pairing link or address: sent, the
    // request would use up the code this device shows, which the other device then finds
    // closed.
    if (ctx && ascii_lower(fingerprint) == ascii_lower(ctx->tls_fingerprint)) return fail(std::string(kSelfPairText));
    OwnEndpoint own;
    // Needs both the context, which knows port and certificate, and the switch: with the switch
    // off, an existing context alone must not advertise an endpoint.
    if (ctx && server::load_remote_api_config(db).enabled) own = std::pair{ctx->tls_fingerprint, ctx->https_port};
    auto record = pair_with_peer(db, sc->device_id, own, trim_unicode(host), port, fingerprint, code);
    if (!record) return fail(record.error());
    return peer_view(record.value());
}

}  // namespace mavelin::peers
