#pragma once

#include "netext/outbound/ExchangeDeadline.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocketImpl.h>

#include <memory>

// The plain TCP socket of one outbound exchange. Every send and receive waits
// at most what its exchange's deadline leaves (its socket time-out is set to
// that before the call), so a peer that paces its bytes cannot stretch the
// exchange past its end; once the exchange has ended, or was cancelled, a
// send or receive throws (see ExchangeDeadline), and so does a receive that
// fails or finds the stream's end after a cancel, which shut the socket down.
class OutboundSocketImpl : public Poco::Net::StreamSocketImpl
{
public:
    OutboundSocketImpl(Poco::Net::SocketAddress::Family family, std::shared_ptr<const ExchangeDeadline> deadline);

    int sendBytes(const void* buffer, int length, int flags = 0) override;
    int receiveBytes(void* buffer, int length, int flags = 0) override;

protected:
    ~OutboundSocketImpl() override = default;

private:
    std::shared_ptr<const ExchangeDeadline> m_deadline;
};
