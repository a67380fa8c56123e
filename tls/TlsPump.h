#pragma once

#include <atomic>
#include <chrono>

typedef struct ssl_st SSL;

namespace tolvane::tls {

// Runs the handshake of ssl (its socket non-blocking) until it is done. Gives up, returning false, when
// it fails, when it takes longer than limit, when stopFd becomes readable or cancelled is set.
bool handshake(SSL *ssl, int socketFd, std::chrono::milliseconds limit, int stopFd = -1,
               const std::atomic<bool> *cancelled = nullptr);

// Moves bytes both ways between an established TLS connection and a plain socket (both non-blocking) on
// the calling thread, so the connection object is only ever used by one thread. The end of input on one
// side is passed on to the other (close_notify one way, a shutdown of writing the other), and it returns
// once both directions have ended, when either side fails, or when stopFd becomes readable; a TLS side
// that fails (a reset) still has what came before it passed on first. Once the plain side has ended or
// closed, the TLS peer gets a few seconds to take the rest and end too, and no more. It closes nothing.
void pump(SSL *ssl, int tlsFd, int plainFd, int stopFd = -1);

// A socket pair for the plain side, both ends closed on exec, with buffers large enough that a body
// moves in few wake-ups. Returns false (errno set) when it can't be made.
bool plainPair(int pair[2]);

} // namespace tolvane::tls
