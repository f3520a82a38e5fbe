#pragma once

// What a TLS client sees of the server's installed certificate: a loopback
// listener that takes each connection through the process's current server
// context, and a probe that connects with the openssl tool and returns the
// certificates the server sent, leaf first.

#include "tls/TLSInitializer.h"
#include "tls_test_support.h"

#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tls_test
{

class ServerContextListener
{
public:
    ServerContextListener() : m_socket(Poco::Net::SocketAddress("127.0.0.1", 0))
    {
        m_thread = std::thread([this] { serve(); });
    }

    ~ServerContextListener()
    {
        m_stop = true;
        m_thread.join();
    }

    unsigned short port() const { return m_socket.address().port(); }

private:
    void serve()
    {
        // Bounded: at most 50 connections, each poll at most 100 ms.
        for (int served = 0; !m_stop && served < 50;)
        {
            if (!m_socket.poll(Poco::Timespan(0, 100000), Poco::Net::Socket::SELECT_READ))
                continue;
            ++served;
            try
            {
                Poco::Net::StreamSocket plain = m_socket.acceptConnection();
                plain.setReceiveTimeout(Poco::Timespan(10, 0));
                Poco::Net::SecureStreamSocket secure = Poco::Net::SecureStreamSocket::attach(
                    plain, TLSInitializer::instance().defaultServerContext());
                secure.completeHandshake();
                char byte = 0;
                secure.receiveBytes(&byte, 1);
            }
            catch (const Poco::Exception&)
            {
                // The probe closes without a TLS goodbye.
            }
        }
    }

    Poco::Net::ServerSocket m_socket;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The certificates the server at the port sends, leaf first; empty when
// the handshake fails.
inline std::vector<Poco::Crypto::X509Certificate> peerChain(const std::string& dir, unsigned short port)
{
    const std::string out = dir + "/probe.txt";
    const std::string command = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                " -servername localhost -showcerts </dev/null >" + out + " 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return {};
    const std::string text = readFile(out);
    std::vector<Poco::Crypto::X509Certificate> chain;
    const std::string begin = "-----BEGIN CERTIFICATE-----";
    const std::string end = "-----END CERTIFICATE-----";
    for (std::size_t at = text.find(begin); at != std::string::npos; at = text.find(begin, at + 1))
    {
        const std::size_t stop = text.find(end, at);
        if (stop == std::string::npos)
            break;
        std::istringstream pem(text.substr(at, stop + end.size() - at) + "\n");
        chain.emplace_back(pem);
    }
    return chain;
}

} // namespace tls_test
