#include "udp/UDPThread.h"

#include "app/KavroServer.h"
#include "app/KavroTools.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>

#include <array>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace
{
// Probes arrive in bursts of tens of thousands per second; the default
// receive buffer holds only a few milliseconds of them. Ask for more, beyond
// the system's cap where the process may (SO_RCVBUFFORCE), else up to it.
void enlargeReceiveBuffer(Poco::Net::DatagramSocket& socket)
{
    const int wanted = 4 * 1024 * 1024;
    const int fd = socket.impl()->sockfd();
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof(wanted)) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted));
}
} // namespace

UDPThread::UDPThread(const std::string& name, const Poco::Net::SocketAddress& address)
    : m_name(name), m_address(address)
{
}

UDPThread::~UDPThread() = default;

bool UDPThread::open()
{
    if (m_socket)
        return true;
    try
    {
        Poco::Net::DatagramSocket socket(m_address.family());
        socket.bind(m_address, false, false);
        enlargeReceiveBuffer(socket);
        m_socket.emplace(socket);
    }
    catch (const Poco::Exception& e)
    {
        logger().error(Poco::format("Creating UDP socket %s failed, error: %s", m_address.toString(), e.displayText()));
        return false;
    }
    logger().information(Poco::format("Listening on UDP socket: %s", m_address.toString()));
    return true;
}

void UDPThread::wakeUp()
{
    const char byte = 0;
    try
    {
        m_wakeUp.writeBytes(&byte, 1);
    }
    catch (const Poco::Exception&)
    {
        // The loop still sees the flag at its fallback time-out.
    }
}

void UDPThread::run()
{
    if (!open())
        return;
    while (!KavroTools::areThreadsExit())
    {
        receiveAvailable();
        if (!KavroTools::areThreadsExit())
            waitForInput();
    }
    m_socket->close();
    logger().information(Poco::format("Closing UDP socket: %s", m_address.toString()));
}

void UDPThread::waitForInput()
{
    std::array<pollfd, 2> fds{};
    fds[0].fd = m_socket->impl()->sockfd();
    fds[0].events = POLLIN;
    fds[1].fd = m_wakeUp.readHandle();
    fds[1].events = POLLIN;
    ::poll(fds.data(), fds.size(), kWaitTimeoutSeconds * 1000);
}

void UDPThread::receiveAvailable()
{
    KavroServer& server = KavroServer::instance();
    const int fd = m_socket->impl()->sockfd();
    std::array<char, LossProbe::kMaxBytes + 1> buffer{};
    // Takes every datagram that is queued, without blocking, so that a busy
    // port costs one system call per probe and an idle one waits in poll().
    while (!KavroTools::areThreadsExit())
    {
        sockaddr_storage from{};
        socklen_t fromLength = sizeof(from);
        const ssize_t received = ::recvfrom(fd, buffer.data(), LossProbe::kMaxBytes, MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (received < 0)
        {
            if (errno == EINTR)
                continue;
            return; // nothing queued (or a transient error): wait again
        }
        const LossProbe probe = LossProbe::parse(buffer.data(), static_cast<size_t>(received));
        if (!probe.isProbe)
            continue;
        logger().trace("UDP LOSS Received");
        if (!probe.guid.empty())
            server.incrementPacketsReceived(probe.guid, probe.sequence);
        if (probe.wantsReply)
        {
            try
            {
                const std::string reply = probe.reply(server.getPacketLossResult(probe.guid));
                const Poco::Net::SocketAddress sender(reinterpret_cast<const sockaddr*>(&from), fromLength);
                m_socket->sendTo(reply.data(), static_cast<int>(reply.size()), sender);
            }
            catch (const Poco::Exception&)
            {
                // A failed reply affects this datagram only.
            }
        }
    }
}
