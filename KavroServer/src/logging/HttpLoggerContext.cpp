/*
 * Writes one access-log record per HTTP exchange from a scoped object. The destructor reads the
 * request and response when the scope ends, so the record shows the status at that moment. If
 * handOver was called, the destructor writes nothing and a returned callback logs the record once
 * the transfer's byte count is known.
 */
#include "logging/HttpLoggerContext.h"

#include "logging/AccessLog.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/NumberFormatter.h>

HttpLoggerContext::HttpLoggerContext(const Poco::Net::HTTPServerRequest& request,
                                     const Poco::Net::HTTPServerResponse& response, const std::string& session,
                                     const long& bytes)
    : m_request(request)
    , m_response(response)
    , m_session(session)
    , m_bytes(bytes)
{
}

HttpLoggerContext::~HttpLoggerContext()
{
    // A record that cannot be built or written is dropped: the exchange is
    // never ended by its own access log.
    try
    {
        // The whole body sits inside the try, so even the enabled check cannot throw out of the
        // destructor.
        if (m_handedOver || !AccessLog::enabled())
            return;
        // A negative byte count means the size is unknown, and the announced content length is
        // used instead. For example, bytes -1 with no Content-Length gives -1, which buildRecord
        // logs as 0.
        const long size = m_bytes >= 0 ? m_bytes : static_cast<long>(m_response.getContentLength64());
        AccessLog::log(requestLine(m_request), clientAddress(m_request), referer(m_request), userAgent(m_request),
                       Poco::NumberFormatter::format(static_cast<int>(m_response.getStatus())), m_session, size);
    }
    catch (...)
    {
    }
}

std::function<void(long bytes)> HttpLoggerContext::handOver()
{
    // Set first, so the destructor writes nothing even when the logger is absent and the returned
    // callback does nothing.
    m_handedOver = true;
    if (!AccessLog::enabled())
        return [](long) {};
    const long announced = static_cast<long>(m_response.getContentLength64());
    // Every text is copied into the lambda now, so the callback can run after the request and
    // response are gone. It logs the bytes passed to it or, if that count is negative, the length
    // announced at hand-over.
    return [request = requestLine(m_request), client = clientAddress(m_request), referer = referer(m_request),
            agent = userAgent(m_request), status = Poco::NumberFormatter::format(static_cast<int>(m_response.getStatus())),
            session = m_session, announced](long bytes) {
        // The try keeps a failed record from escaping into the code that finishes the transfer.
        try
        {
            AccessLog::log(request, client, referer, agent, status, session, bytes >= 0 ? bytes : announced);
        }
        catch (...)
        {
        }
    };
}

std::string HttpLoggerContext::requestLine(const Poco::Net::HTTPServerRequest& request)
{
    const std::string& method = request.getMethod();
    const std::string& uri = request.getURI();
    const std::string& version = request.getVersion();
    std::string line;
    line.reserve(method.size() + uri.size() + version.size() + 2);
    line.append(method).append(1, ' ').append(uri).append(1, ' ').append(version);
    return line;
}

std::string HttpLoggerContext::clientAddress(const Poco::Net::HTTPServerRequest& request)
{
    return request.clientAddress().host().toString();
}

std::string HttpLoggerContext::referer(const Poco::Net::HTTPServerRequest& request)
{
    return request.get("Referer", std::string());
}

std::string HttpLoggerContext::userAgent(const Poco::Net::HTTPServerRequest& request)
{
    // A missing User-Agent is logged as "-", while a missing Referer is logged as an empty text.
    return request.get("User-Agent", std::string("-"));
}
