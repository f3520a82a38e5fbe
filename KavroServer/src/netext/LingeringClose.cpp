#include "netext/LingeringClose.h"

#include "netext/KavroSecureStreamSocketImpl.h"
#include "netext/SocketEnd.h"
#include "netext/ThreadSanitizerSync.h"

#include <sys/socket.h>

bool LingeringClose::worthWaiting(const Poco::Net::StreamSocket& socket)
{
    const int descriptor = socket.impl()->sockfd();
    return descriptor >= 0 && unacknowledgedBytes(descriptor) > 0 && !resetArmed(descriptor);
}

LingeringClose::LingeringClose(Poco::Net::StreamSocket socket, SendDeadline deadline, Clock::time_point lifetimeEnd,
                               int group, std::function<void()> ended)
    : m_socket(std::move(socket))
    , m_descriptor(m_socket.impl()->sockfd())
    , m_deadline(deadline)
    , m_lifetimeEnd(lifetimeEnd)
    , m_group(group)
    , m_ended(std::move(ended))
{
    // The end of the stream goes right after the last byte, not once the
    // loop has a turn for it.
    finishWriting();
}

LingeringClose::~LingeringClose()
{
    try
    {
        // Before the descriptor closes: whoever might still reach it (the
        // lifetime cap) lets go of it first.
        if (m_ended)
            m_ended();
    }
    catch (...)
    {
    }
    // Ended with bytes still queued (the deadline or the lifetime passed, or
    // the loop stopped): they are dropped, not left to the kernel.
    if (!tcpClosed(m_descriptor) && unacknowledgedBytes(m_descriptor) > 0)
        resetOnClose(m_descriptor);
    try
    {
        m_socket.close();
    }
    catch (...)
    {
        // A socket that failed closes all the same.
    }
    // The connection this close was handed from may drop the socket's last
    // reference on another thread.
    socketUseEnded(m_socket.impl());
}

bool LingeringClose::finishWriting()
{
    if (m_writingShut)
        return true;
    if (auto* tls = dynamic_cast<KavroSecureStreamSocketImpl*>(m_socket.impl()))
    {
        if (!tls->closeNotifyWithoutWait())
            return false;
    }
    ::shutdown(m_descriptor, SHUT_WR);
    m_writingShut = true;
    return true;
}

bool LingeringClose::over(Clock::time_point now) const
{
    return tcpClosed(m_descriptor) || (m_writingShut && unacknowledgedBytes(m_descriptor) == 0) ||
           now >= m_lifetimeEnd;
}

KeepAliveLoop::Next LingeringClose::onWritable()
{
    if (over(Clock::now()))
        return KeepAliveLoop::Next::End;
    // Until the close_notify has gone, woken whenever the socket takes bytes.
    return finishWriting() ? KeepAliveLoop::Next::Drain : KeepAliveLoop::Next::Keep;
}

bool LingeringClose::withinSendTime()
{
    if (over(Clock::now()))
        return false;
    m_deadline.look();
    return !m_deadline.passed();
}
