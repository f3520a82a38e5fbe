/*
 * Implements cancellation by shutting down duplicated socket descriptors registered under one
 * mutex. An attachment duplicates its socket's descriptor and registers it; on destruction it
 * unregisters the duplicate and closes it. cancel() sets the flag and shuts down every registered
 * duplicate.
 */
#include "app/ConnectionCanceller.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

void ConnectionCanceller::cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    for (const poco_socket_t socket : m_sockets)
        ::shutdown(socket, SHUT_RDWR);
}

ConnectionCanceller::Attachment::Attachment(ConnectionCanceller& canceller, poco_socket_t socket)
    : m_canceller(canceller), m_socket(POCO_INVALID_SOCKET)
{
    // An invalid socket attaches nothing, and the destructor then does nothing either.
    if (socket == POCO_INVALID_SOCKET)
        return;
    // F_DUPFD_CLOEXEC takes the lowest free descriptor number at or above 0 and keeps the
    // duplicate out of exec'd programs.
    m_socket = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (m_socket == POCO_INVALID_SOCKET)
        throw Poco::Exception("cannot attach the socket to its canceller", Poco::Error::getMessage(errno), errno);
    std::lock_guard<std::mutex> lock(canceller.m_mutex);
    canceller.m_sockets.push_back(m_socket);
    // A cancel that came before the socket existed ends it now.
    if (canceller.m_cancelled)
        ::shutdown(m_socket, SHUT_RDWR);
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
    // Under the lock: no cancel can reach the number once it is closed.
    ::close(m_socket);
}
