#include "admission/ConnectionWrapper.h"

#include "admission/AdmissionLogger.h"
#include "admission/ConnectionTracker.h"
#include "netext/shared/SocketEnd.h"

#include <Poco/Exception.h>

#include <mutex>

ConnectionWrapper::ConnectionWrapper(Token, ConnectionTracker& tracker, const Poco::Net::StreamSocket& socket,
                                     Clock::time_point expiresAt)
    : m_tracker(tracker), m_socket(socket), m_expiresAt(expiresAt)
{
}

ConnectionWrapper::~ConnectionWrapper()
{
    // A connection that never reached its connection object (a failure after
    // registration) must not leave an entry behind.
    unregister();
}

bool ConnectionWrapper::isExpired() const
{
    return m_expiresAt <= Clock::now();
}

void ConnectionWrapper::setIterator(List::iterator position)
{
    m_position = position;
    m_registered = true;
}

void ConnectionWrapper::unregister()
{
    std::lock_guard<std::recursive_mutex> lock(m_tracker.m_mutex);
    m_tracker.removeLocked(*this);
}

void ConnectionWrapper::closeConnection()
{
    // Only while the connection is registered, and under the lock its
    // unregister() takes: a connection may close its descriptor once it has
    // left the tracker, and the number may then be another connection's
    // (a caller that took this wrapper before it left must not reach it).
    std::lock_guard<std::recursive_mutex> lock(m_tracker.m_mutex);
    if (!m_registered)
        return;
    try
    {
        // Bytes still queued at the end of the connection's life are dropped
        // with a reset, rather than left to the kernel behind a FIN for as
        // long as it retries them.
        const int descriptor = m_socket.impl()->sockfd();
        if (unacknowledgedBytes(descriptor) > 0)
            resetOnClose(descriptor);
        m_socket.shutdown();
    }
    catch (...)
    {
        admissionLogger().debug("ConnectionTracker: exception when closing socket");
    }
    m_tracker.removeLocked(*this);
}
