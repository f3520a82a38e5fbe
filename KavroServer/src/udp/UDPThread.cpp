#include "udp/UDPThread.h"

#include "app/KavroServer.h"
#include "app/KavroTools.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Timespan.h>

#include <array>
#include <sys/socket.h>
#include <optional>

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

void UDPThread::run()
{
    KavroServer& server = KavroServer::instance();
    const std::string addressText = m_address.toString();

    std::optional<Poco::Net::DatagramSocket> socket;
    try
    {
        socket.emplace(m_address.family());
        // Address reuse only: a second server on this port must fail to bind
        // instead of silently sharing the probes (no port reuse).
        socket->bind(m_address, true, false);
        socket->setReceiveTimeout(Poco::Timespan(kReceiveTimeoutSeconds, 0));
        enlargeReceiveBuffer(*socket);
    }
    catch (const Poco::Exception& e)
    {
        logger().information(Poco::format("Creating UDP socket %s failed, error: %s", addressText, e.message()));
        return;
    }
    logger().information(Poco::format("Listening on UDP socket: %s", addressText));

    std::array<char, LossProbe::kMaxBytes + 1> buffer{};
    while (!KavroTools::areThreadsExit())
    {
        try
        {
            Poco::Net::SocketAddress sender;
            const int received = socket->receiveFrom(buffer.data(), static_cast<int>(LossProbe::kMaxBytes), sender);
            if (received < 0)
                continue;
            const LossProbe probe = LossProbe::parse(buffer.data(), static_cast<size_t>(received));
            if (!probe.isProbe)
                continue;
            logger().trace("UDP LOSS Received");
            if (!probe.guid.empty())
                server.incrementPacketsReceived(probe.guid, probe.sequence);
            if (probe.wantsReply)
            {
                const std::string reply = probe.reply(server.getPacketLossResult(probe.guid));
                socket->sendTo(reply.data(), static_cast<int>(reply.size()), sender);
            }
        }
        catch (const Poco::TimeoutException&)
        {
            // No datagram within the time-out: check for shutdown, then wait again.
        }
        catch (const Poco::Exception&)
        {
            // A failed receive or reply affects this datagram only.
        }
    }

    socket->close();
    logger().information(Poco::format("Closing UDP socket: %s", addressText));
}
