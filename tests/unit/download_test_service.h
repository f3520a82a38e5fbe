#pragma once

// A small local HTTP or HTTPS service that answers each path with a chosen
// route: a body, a status, a redirect, chunked or slow delivery. Records the
// request targets it saw (through the recording fake service).

#include "fake_http_service.h"

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/URI.h>

#include <algorithm>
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

// Routes, and the event that cuts slow deliveries short when the service ends.
struct Routes
{
    Poco::FastMutex mutex;
    std::map<std::string, Route> byPath;
    Poco::Event stop{false};

    Route find(const std::string& target)
    {
        Poco::FastMutex::ScopedLock lock(mutex);
        const auto found = byPath.find(Poco::URI(target).getPath());
        if (found != byPath.end())
            return found->second;
        Route missing;
        missing.status = 404;
        return missing;
    }

    void serve(const std::string& target, Poco::Net::HTTPServerResponse& response)
    {
        const Route route = find(target);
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
            if (route.pauseMs > 0 && stop.tryWait(route.pauseMs))
                return;
            out.write(route.body.data() + at, static_cast<std::streamsize>(std::min<std::size_t>(1024, route.body.size() - at)));
            out.flush();
        }
    }
};

// The recording fake service answering by path.
class RouteService
{
public:
    explicit RouteService(Poco::Net::Context::Ptr tls = nullptr)
        : m_routes(std::make_shared<Routes>())
        , m_scheme(tls ? "https" : "http")
        , m_service(tls, [routes = m_routes](int, const fake_service::SeenRequest& seen,
                                             Poco::Net::HTTPServerResponse& response) {
            routes->serve(seen.target, response);
        })
    {
    }

    // Slow deliveries end first, so that the service's stop does not wait for them.
    ~RouteService() { m_routes->stop.set(); }

    void route(const std::string& path, const Route& route)
    {
        Poco::FastMutex::ScopedLock lock(m_routes->mutex);
        m_routes->byPath[path] = route;
    }

    std::string url(const std::string& pathAndQuery) const
    {
        return m_scheme + "://localhost:" + std::to_string(m_service.port()) + pathAndQuery;
    }

    std::vector<std::string> targets() const
    {
        std::vector<std::string> seen;
        for (const auto& request : m_service.requests())
            seen.push_back(request.target);
        return seen;
    }

private:
    std::shared_ptr<Routes> m_routes;
    std::string m_scheme;
    fake_service::FakeService m_service;
};

} // namespace download_test
