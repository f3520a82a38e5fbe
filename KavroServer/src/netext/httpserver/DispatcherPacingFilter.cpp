/*
 * Lets the inner filter refuse first, then polls the server's queue every 50 microseconds, at most
 * 40 times. It accepts once the inner filter did, or when there is none.
 */
#include "netext/httpserver/DispatcherPacingFilter.h"

#include <chrono>
#include <thread>

DispatcherPacingFilter::DispatcherPacingFilter(const Poco::Net::TCPServer& server,
                                               Poco::Net::TCPServerConnectionFilter::Ptr inner)
    : m_server(server), m_inner(std::move(inner))
{
}

DispatcherPacingFilter::~DispatcherPacingFilter() = default;

bool DispatcherPacingFilter::accept(const Poco::Net::StreamSocket& socket)
{
    if (m_inner && !m_inner->accept(socket))
        return false;
    constexpr int STEP_US = 50;
    for (int waited = 0; waited < MAX_WAIT_US && m_server.queuedConnections() > 0; waited += STEP_US)
        std::this_thread::sleep_for(std::chrono::microseconds(STEP_US));
    return true;
}
