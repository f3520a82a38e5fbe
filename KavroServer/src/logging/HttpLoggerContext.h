#pragma once

#include <functional>
#include <string>

namespace Poco
{
namespace Net
{
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

// Scope object that writes the access-log record of one HTTP exchange when it
// ends, normally or by an exception. The referenced objects are read only
// then, so values filled in meanwhile (the session GUID, the bytes sent) are
// part of the record. Writing never throws out of the destructor. The bytes
// are those the handler counted itself (a body cut short counts what went,
// 0 included); NOT_COUNTED records the response's announced length instead.
class HttpLoggerContext
{
public:
    static constexpr long NOT_COUNTED = -1;

    HttpLoggerContext(const Poco::Net::HTTPServerRequest& request, const Poco::Net::HTTPServerResponse& response,
                      const std::string& session, const long& bytes);
    ~HttpLoggerContext();

    // For an exchange whose body is still being sent when the scope ends:
    // the record is written by the returned function instead (once, from
    // any thread), with the body bytes sent by then; the scope writes none.
    // The record's other values are taken now.
    std::function<void(long bytes)> handOver();

    HttpLoggerContext(const HttpLoggerContext&) = delete;
    HttpLoggerContext& operator=(const HttpLoggerContext&) = delete;

    // "METHOD URI VERSION" of a request.
    static std::string requestLine(const Poco::Net::HTTPServerRequest& request);
    // The host part of the request's client address.
    static std::string clientAddress(const Poco::Net::HTTPServerRequest& request);
    // The Referer header, or an empty text.
    static std::string referer(const Poco::Net::HTTPServerRequest& request);
    // The User-Agent header, or "-".
    static std::string userAgent(const Poco::Net::HTTPServerRequest& request);

private:
    const Poco::Net::HTTPServerRequest& m_request;
    const Poco::Net::HTTPServerResponse& m_response;
    const std::string& m_session;
    const long& m_bytes;
    bool m_handedOver = false;
};
