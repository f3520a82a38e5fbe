#pragma once

#include <openssl/ssl.h>

// Bounds what one read of the TLS layer takes from the descriptor.
//
// The TLS layer reads on by itself past records that carry no bytes (key
// updates, each of which may ask for one of ours in return): while a peer
// sends such records back to back faster than they are handled, one read
// would last as long as the peer goes on, and whoever made it (a worker
// waiting for a request, the keep-alive loop) would never look at its
// clock. A read BIO put in front of the socket's lets a read made within a
// Turn take at most LIMIT bytes from the descriptor; past them it answers
// "try again", as a socket with nothing more to read would, so the read
// returns "want read" to its caller, who looks at its deadlines and reads
// on. Reads outside a Turn (the handshake, a shutdown, a blocking read that
// the framework repeats by itself) take what there is.
namespace TlsReadBudget
{
// Two records of the largest size: a record with bytes that follows up to a
// record's worth of records without comes whole within one read.
constexpr int LIMIT = 2 * SSL3_RT_MAX_PACKET_SIZE;

// Puts the budget in front of the read side of ssl (the write side stays
// the socket's own); a second call leaves it as it is. Should the TLS layer
// fail to make it, reads go unbounded as before.
void install(SSL* ssl);

// What is left of the budget of the read in progress, kept by the BIO.
struct State;

// One bounded read: from construction to destruction, reads of ssl (on a
// non-blocking descriptor) take at most LIMIT bytes from it in all. Without
// an installed budget, nothing changes.
class Turn
{
public:
    explicit Turn(SSL* ssl);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    State* m_state; // the budget's, kept by the TLS state's BIO; may be null
};
} // namespace TlsReadBudget
