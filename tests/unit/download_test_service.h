#pragma once

// A small local HTTP or HTTPS service that answers each path with a chosen
// route: a body, a status, a redirect, chunked or slow delivery. Records the
// request targets it saw.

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
#include <Poco/URI.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace download_test
{

struct Route
{
    int status = 200;
    std::string body;
    std::string location; // sent as "Location" when set
    bool chunked = false; // no length: the body ends with the last chunk
    long pauseMs = 0;     // pause before each 1 KiB piece
};

inline Route body(const std::string& text, long pauseMs = 0)
{
    Route route;
    route.body = text;
    route.pauseMs = pauseMs;
    return route;
}

inline Route chunked(const std::string& text)
{
    Route route = body(text);
    route.chunked = true;
    return route;
}

inline Route redirect(int status, const std::string& location)
{
    Route route;
    route.status = status;
    route.location = location;
    return route;
}

struct State
{
    Poco::FastMutex mutex;
    std::map<std::string, Route> routes;
    std::vector<std::string> targets;
    Poco::Event stop{false};
};

class RouteHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit RouteHandler(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        Route route;
        route.status = 404;
        {
            Poco::FastMutex::ScopedLock lock(m_state->mutex);
            m_state->targets.push_back(request.getURI());
            const auto found = m_state->routes.find(Poco::URI(request.getURI()).getPath());
            if (found != m_state->routes.end())
                route = found->second;
        }
        response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(route.status));
        if (!route.location.empty())
            response.set("Location", route.location);
        if (route.chunked)
            response.setChunkedTransferEncoding(true);
        else
            response.setContentLength64(static_cast<Poco::Int64>(route.body.size()));
        std::ostream& out = response.send();
        for (std::size_t at = 0; at < route.body.size() && out; at += 1024)
        {
            if (route.pauseMs > 0 && m_state->stop.tryWait(route.pauseMs))
                return;
            out.write(route.body.data() + at, static_cast<std::streamsize>(std::min<std::size_t>(1024, route.body.size() - at)));
            out.flush();
        }
    }

private:
    std::shared_ptr<State> m_state;
};

class RouteFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit RouteFactory(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new RouteHandler(m_state);
    }

private:
    std::shared_ptr<State> m_state;
};

class RouteService
{
public:
    explicit RouteService(Poco::Net::Context::Ptr tls = nullptr) : m_state(std::make_shared<State>())
    {
        const Poco::Net::SocketAddress address("127.0.0.1", 0);
        Poco::Net::ServerSocket socket = tls ? Poco::Net::SecureServerSocket(address, 16, tls)
                                             : Poco::Net::ServerSocket(address, 16);
        m_port = socket.address().port();
        m_scheme = tls ? "https" : "http";
        Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
        params->setMaxThreads(4);
        params->setKeepAlive(false);
        m_server = std::make_unique<Poco::Net::HTTPServer>(new RouteFactory(m_state), socket, params);
        m_server->start();
    }

    ~RouteService()
    {
        m_state->stop.set();
        m_server->stopAll(true);
    }

    void route(const std::string& path, const Route& route)
    {
        Poco::FastMutex::ScopedLock lock(m_state->mutex);
        m_state->routes[path] = route;
    }

    std::string url(const std::string& pathAndQuery) const
    {
        return m_scheme + "://localhost:" + std::to_string(m_port) + pathAndQuery;
    }

    std::vector<std::string> targets() const
    {
        Poco::FastMutex::ScopedLock lock(m_state->mutex);
        return m_state->targets;
    }

private:
    std::shared_ptr<State> m_state;
    unsigned short m_port = 0;
    std::string m_scheme;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
};

} // namespace download_test
