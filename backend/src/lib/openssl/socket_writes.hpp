#pragma once
// For a while, an established TLS session writes its records straight to its socket rather
// than into whatever write BIO it had (a memory pair that an event loop drains, say): each
// record is encrypted into the session's own buffer and sent from there, with no copy
// through the pair and no trip through the loop that drains it. Sends never raise SIGPIPE.
// The session's reads are left as they were.
#include <cstddef>
#include <span>

#include <openssl/types.h>

#include "lib/openssl/error.hpp"

namespace mavelin::openssl {

class SocketWrites {
public:
    // `ssl`'s write BIO becomes one on the connected, non-blocking socket `fd` (which stays
    // the caller's). The old BIO must hold no record still to be sent. Throws Error when the
    // BIO cannot be made.
    SocketWrites(SSL* ssl, int fd);
    // Gives the session its old write BIO back.
    ~SocketWrites();
    SocketWrites(const SocketWrites&) = delete;
    SocketWrites& operator=(const SocketWrites&) = delete;

    // Sends leading bytes of `data` (a record at a time) and returns how many it took; 0
    // when the socket is full, and then the next call, once the socket is writable, must
    // bring the same bytes again (the record already made is sent first). Throws Error when
    // the peer is gone or the session failed; the session is then of no further use.
    std::size_t write(std::span<const char> data);

    // Sends the close_notify alert without waiting for the peer's: a peer that reads to the
    // end of the stream then knows it has all of it. False when the session cannot send it
    // (it failed, or the socket is full); nothing is retried.
    bool close_notify() noexcept;

private:
    SSL* ssl_;
    BIO* previous_;
};

}  // namespace mavelin::openssl
