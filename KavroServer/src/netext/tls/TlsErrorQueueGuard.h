#pragma once

#include <openssl/err.h>

// Empties the thread's TLS error queue when made and again when it ends.
//
// The TLS library keeps one error queue per thread, and the outcome of a
// read, write, handshake step or shutdown is read from it (SSL_get_error):
// any error already queued turns a "want read" or a clean end into a
// failure. The framework's TLS socket takes at most one error off the queue
// when a call fails, and a failed record can queue two, so what one
// connection's failure leaves behind would end the next connection served on
// the same thread. Held around each call into the framework's TLS socket, the
// guard makes every such call start from an empty queue and leave none
// behind, also when it throws.
class TlsErrorQueueGuard
{
public:
    TlsErrorQueueGuard() { ERR_clear_error(); }
    ~TlsErrorQueueGuard() { ERR_clear_error(); }
    TlsErrorQueueGuard(const TlsErrorQueueGuard&) = delete;
    TlsErrorQueueGuard& operator=(const TlsErrorQueueGuard&) = delete;
};
