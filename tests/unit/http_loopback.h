#pragma once

// A client socket connected to a KavroHTTPServerConnection that runs on its
// own thread, for tests of the HTTP service without the whole server.

#include "netext/httpserver/KavroHTTPServerConnection.h"
#include "netext/sockets/KavroServerSocket.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace http_test
{

// Connects client (10-second receive time-out) to a fresh loopback listener
// and returns the accepted server side, a socket of the kind the server's
// listeners accept.
inline Poco::Net::StreamSocket connectLoopback(Poco::Net::StreamSocket& client)
{
    KavroServerSocket listener;
    listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
    listener.listen(4);
    client.connect(listener.address());
    client.setReceiveTimeout(Poco::Timespan(10, 0));
    return listener.acceptConnection();
}

// HTTP parameters of the tests' server side: a 10-second time-out.
inline Poco::Net::HTTPServerParams::Ptr loopbackParams()
{
    Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
    params->setTimeout(Poco::Timespan(10, 0));
    return params;
}

// A client socket connected to a KavroHTTPServerConnection that runs on its
// own thread with the given handler factory (and parameters: by default
// loopbackParams()).
class LoopbackConnection
{
public:
    explicit LoopbackConnection(Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
                                Poco::Net::HTTPServerParams::Ptr params = loopbackParams())
    {
        Poco::Net::StreamSocket accepted = connectLoopback(client);
        m_thread = std::thread([this, accepted, params, factory] {
            try
            {
                KavroHTTPServerConnection connection(accepted, params, factory);
                connection.run();
            }
            catch (const Poco::Exception& e)
            {
                serverError = e.displayText();
            }
            catch (const std::exception& e)
            {
                serverError = e.what();
            }
            finished = true;
        });
    }

    ~LoopbackConnection()
    {
        client.close();
        join();
    }

    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    void sendText(const std::string& text) { ASSERT_EQ(client.sendBytes(text.data(), static_cast<int>(text.size())), static_cast<int>(text.size())); }

    // Reads up to and including the empty line after the headers.
    std::string readHeader()
    {
        std::string header;
        char c = 0;
        while (header.size() < 65536 && client.receiveBytes(&c, 1) == 1)
        {
            header += c;
            if (header.size() >= 4 && header.compare(header.size() - 4, 4, "\r\n\r\n") == 0)
                break;
        }
        return header;
    }

    std::string readExact(size_t n)
    {
        std::string data(n, '\0');
        size_t got = 0;
        while (got < n)
        {
            const int r = client.receiveBytes(&data[got], static_cast<int>(n - got));
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        data.resize(got);
        return data;
    }

    // True when the server closed its side (no more bytes arrive); a reset,
    // sent when the server closes with bytes it did not read, counts too.
    bool closedByServer()
    {
        char c = 0;
        try
        {
            return client.receiveBytes(&c, 1) == 0;
        }
        catch (const Poco::Net::ConnectionResetException&)
        {
            return true;
        }
    }

    // True when no byte is waiting right now.
    bool nothingWaiting() { return !client.poll(Poco::Timespan(0, 200000), Poco::Net::Socket::SELECT_READ); }

    Poco::Net::StreamSocket client;
    std::string serverError;
    std::atomic<bool> finished{false};

private:
    std::thread m_thread;
};

inline bool hasHeaderLine(const std::string& header, const std::string& line)
{
    return header.find("\r\n" + line + "\r\n") != std::string::npos;
}

} // namespace http_test
