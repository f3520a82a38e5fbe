#pragma once

// A small local HTTP or HTTPS service standing in for the maker's services:
// it records every request and answers with a chosen status, optionally
// after a delay that its destructor cuts short.

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fake_service
{

struct SeenRequest
{
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    int count(const std::string& name) const
    {
        int n = 0;
        for (const auto& header : headers)
            n += Poco::icompare(header.first, name) == 0 ? 1 : 0;
        return n;
    }
};

// Answers one request in place of the fixed answer; index is the request's
// position from 0. A responder that sends nothing gives a 500.
using Responder = std::function<void(int index, const SeenRequest&, Poco::Net::HTTPServerResponse&)>;

struct ServiceState
{
    Poco::FastMutex mutex;
    std::vector<SeenRequest> seen;
    Responder responder;
    std::atomic<int> status{200};
    std::atomic<long> delayMs{0};
    Poco::Event release{false};
};

class RecordingHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit RecordingHandler(std::shared_ptr<ServiceState> state) : m_state(std::move(state)) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        SeenRequest seen;
        seen.method = request.getMethod();
        seen.target = request.getURI();
        for (const auto& header : request)
            seen.headers.emplace_back(header.first, header.second);
        // A request without a length or chunks has no body (the framework
        // would read such a body up to the end of the connection).
        if (request.hasContentLength() || request.getChunkedTransferEncoding())
            Poco::StreamCopier::copyToString(request.stream(), seen.body);
        int index = 0;
        Responder responder;
        {
            Poco::FastMutex::ScopedLock lock(m_state->mutex);
            index = static_cast<int>(m_state->seen.size());
            m_state->seen.push_back(seen);
            responder = m_state->responder;
        }
        if (responder)
        {
            responder(index, seen, response);
            if (!response.sent())
            {
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
                response.setContentLength(0);
                response.send();
            }
            return;
        }
        if (m_state->delayMs > 0)
            m_state->release.tryWait(m_state->delayMs);
        response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(m_state->status.load()));
        response.setContentLength(2);
        response.send() << "ok";
    }

private:
    std::shared_ptr<ServiceState> m_state;
};

class RecordingFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit RecordingFactory(std::shared_ptr<ServiceState> state) : m_state(std::move(state)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new RecordingHandler(m_state);
    }

private:
    std::shared_ptr<ServiceState> m_state;
};

class FakeService
{
public:
    // Plain HTTP without a context, HTTPS with the given server context;
    // each request answered by the responder when one is given.
    explicit FakeService(Poco::Net::Context::Ptr tls = nullptr, Responder responder = nullptr)
        : m_state(std::make_shared<ServiceState>())
    {
        m_state->responder = std::move(responder);
        const Poco::Net::SocketAddress address("127.0.0.1", 0);
        Poco::Net::ServerSocket socket = tls ? Poco::Net::SecureServerSocket(address, 16, tls)
                                             : Poco::Net::ServerSocket(address, 16);
        m_port = socket.address().port();
        Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
        params->setMaxThreads(4);
        params->setKeepAlive(false);
        params->setTimeout(Poco::Timespan(10, 0));
        m_server = std::make_unique<Poco::Net::HTTPServer>(new RecordingFactory(m_state), socket, params);
        m_server->start();
    }

    ~FakeService()
    {
        m_state->release.set();
        m_server->stopAll(true);
        // The server's connection threads belong to the framework's default
        // pool and outlive the server: a request still being answered
        // would run into the end of the test process (its static pools).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_server->currentConnections() > 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    unsigned short port() const { return m_port; }
    void setStatus(int status) { m_state->status = status; }
    void setDelayMs(long ms) { m_state->delayMs = ms; }

    std::vector<SeenRequest> requests() const
    {
        Poco::FastMutex::ScopedLock lock(m_state->mutex);
        return m_state->seen;
    }

private:
    std::shared_ptr<ServiceState> m_state;
    unsigned short m_port = 0;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

} // namespace fake_service
