#include "app/ConnectionCanceller.h"

#include <algorithm>

#include <sys/socket.h>

void ConnectionCanceller::cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    for (const poco_socket_t socket : m_sockets)
        ::shutdown(socket, SHUT_RDWR);
}

ConnectionCanceller::Attachment::Attachment(ConnectionCanceller& canceller, poco_socket_t socket)
    : m_canceller(canceller), m_socket(socket)
{
    if (socket == POCO_INVALID_SOCKET)
        return;
    std::lock_guard<std::mutex> lock(canceller.m_mutex);
    canceller.m_sockets.push_back(socket);
    // A cancel that came before the socket existed ends it now.
    if (canceller.m_cancelled)
        ::shutdown(socket, SHUT_RDWR);
}

ConnectionCanceller::Attachment::~Attachment()
{
    if (m_socket == POCO_INVALID_SOCKET)
        return;
    std::lock_guard<std::mutex> lock(m_canceller.m_mutex);
    auto& sockets = m_canceller.m_sockets;
    const auto found = std::find(sockets.begin(), sockets.end(), m_socket);
    if (found != sockets.end())
        sockets.erase(found);
}
