/*
 * Shuts down the attached socket when a transfer is cancelled. All socket access happens under one
 * mutex, so a shutdown never races with detaching.
 */
#include "update/ConnectionCanceller.h"

#include <sys/socket.h>

void ConnectionCanceller::cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    if (m_socket != POCO_INVALID_SOCKET)
        ::shutdown(m_socket, SHUT_RDWR);
}

ConnectionCanceller::Attachment::Attachment(ConnectionCanceller& canceller, poco_socket_t socket)
    : m_canceller(canceller)
{
    std::lock_guard<std::mutex> lock(canceller.m_mutex);
    // Storing the socket and checking the flag under the mutex means a concurrent cancel either
    // sees this socket or has already set the flag checked here.
    canceller.m_socket = socket;
    // A cancel that came before the socket existed ends it now.
    if (canceller.m_cancelled && socket != POCO_INVALID_SOCKET)
        ::shutdown(socket, SHUT_RDWR);
}

ConnectionCanceller::Attachment::~Attachment()
{
    std::lock_guard<std::mutex> lock(m_canceller.m_mutex);
    m_canceller.m_socket = POCO_INVALID_SOCKET;
}
