/*
 * Sends bytes on a plain or TLS socket within a send deadline. sendWithin picks the TLS path by
 * the socket's implementation type. BodySend builds its deadline once and hands the same one to
 * every send, so the whole body shares it. It also counts itself among the bulk senders and, if
 * given a RecentBody, reports the deadline to it when destroyed.
 */
#include "netext/sending/BodySend.h"

#include "netext/tls/KavroSecureStreamSocketImpl.h"

#include <Poco/Net/SecureStreamSocket.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include <sys/socket.h>

namespace
{
// Plaintext of one TLS write: four full records.
constexpr int64_t SECURE_WRITE = 65536;

int64_t sendSecureWithin(KavroSecureStreamSocketImpl& tls, int descriptor, const char* data, int64_t length,
                         SendDeadline& deadline, int64_t& sent)
{
    while (sent < length)
    {
        // After "want write" the TLS layer must be asked again with the
        // same bytes: the piece depends only on what is left.
        const int piece = static_cast<int>(std::min(length - sent, SECURE_WRITE));
        // Any value that is not positive is a want: the loop waits for the socket as the layer
        // asks, within the deadline, then offers the same piece again.
        const int n = tls.sendAvailable(data + sent, piece);
        if (n > 0)
        {
            sent += n;
            deadline.took(n);
            continue;
        }
        if (n == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ)
            waitReadable(descriptor, deadline);
        else
            waitWritable(descriptor, deadline);
    }
    return sent;
}
} // namespace

SendDeadline bodyDeadline(const Poco::Net::StreamSocket& socket)
{
    return SendDeadline(socket.impl()->sockfd(), SendDeadline::bodyTimeout(std::chrono::milliseconds(
                                                     socket.getSendTimeout().totalMilliseconds())));
}

int64_t sendWithin(Poco::Net::StreamSocket& socket, const char* data, int64_t length, SendDeadline& deadline,
                   int64_t& sent, bool more)
{
    // sent starts at 0, so a caller that catches a failure reads only this call's bytes; a length
    // of 0 or less sends nothing.
    sent = 0;
    if (length <= 0)
        return 0;
    const int descriptor = socket.impl()->sockfd();
    if (auto* tls = dynamic_cast<KavroSecureStreamSocketImpl*>(socket.impl()))
        return sendSecureWithin(*tls, descriptor, data, length, deadline, sent);
    return sendWithin(descriptor, data, length, deadline, sent, more ? MSG_MORE : 0);
}

BodySend::BodySend(Poco::Net::StreamSocket& socket, RecentBody* recent)
    : m_socket(socket), m_bulk(socket), m_deadline(bodyDeadline(socket)), m_recent(recent)
{
}

BodySend::~BodySend()
{
    if (m_recent)
        m_recent->sent(m_deadline);
}

int64_t BodySend::send(const void* data, int64_t length, bool more)
{
    m_bulk.share();
    int64_t sent = 0;
    return sendWithin(m_socket, static_cast<const char*>(data), length, m_deadline, sent, more);
}
