#include "app/KavroHTTPClientSession.h"

#include "app/KavroServer.h"
#include "tls/TLSInitializer.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>

#include <istream>
#include <sys/socket.h>
#include <ostream>

KavroHTTPClientSession::KavroHTTPClientSession(const Poco::URI& uri)
    : m_context(TLSInitializer::instance().defaultClientContext())
{
    if (uri.getScheme() == "http")
        m_session = boost::shared_ptr<Poco::Net::HTTPClientSession>(
            new Poco::Net::HTTPClientSession(uri.getHost(), uri.getPort()));
    else
        m_session = boost::shared_ptr<Poco::Net::HTTPClientSession>(
            new Poco::Net::HTTPSClientSession(uri.getHost(), uri.getPort(), m_context));
    setTimeout(Poco::Timespan(kDefaultTimeoutSeconds, 0));
}

KavroHTTPClientSession::~KavroHTTPClientSession()
{
    m_session.reset();
    m_context.reset();
}

void KavroHTTPClientSession::setTimeout(const Poco::Timespan& timeout)
{
    m_session->setTimeout(timeout);
}

Poco::Timespan KavroHTTPClientSession::timeout() const
{
    return m_session->getTimeout();
}

boost::shared_ptr<Poco::Net::HTTPRequest> KavroHTTPClientSession::createRequest(const std::string& method,
                                                                                const std::string& target)
{
    auto request =
        boost::shared_ptr<Poco::Net::HTTPRequest>(new Poco::Net::HTTPRequest(method, target, Poco::Net::HTTPMessage::HTTP_1_1));
    KavroServer& server = KavroServer::instance();
    request->set("User-Agent", KavroServer::getUserAgent());
    request->set("X-KavroServer-Id", server.getServerInstanceId().toString());
    std::string capabilities;
    for (const std::string& capability : server.getCapabilities())
    {
        if (!capabilities.empty())
            capabilities += ',';
        capabilities += capability;
    }
    request->set("X-KavroServer-Capabilities", capabilities);
    return request;
}

std::ostream& KavroHTTPClientSession::sendRequest(boost::shared_ptr<Poco::Net::HTTPRequest> request)
{
    return m_session->sendRequest(*request);
}

std::istream& KavroHTTPClientSession::receiveResponse(Poco::Net::HTTPResponse& response)
{
    return m_session->receiveResponse(response);
}

void KavroHTTPClientSession::abort()
{
    // Only the kernel-level shutdown happens here: it is safe beside a
    // thread blocked on the socket, while closing it (or a TLS shutdown)
    // would race with that thread.
    const poco_socket_t fd = m_session->socket().impl()->sockfd();
    if (fd != POCO_INVALID_SOCKET)
        ::shutdown(fd, SHUT_RDWR);
}

bool KavroHTTPClientSession::post(const Poco::URI& uri, const std::string& body, const std::string& contentType)
{
    try
    {
        auto request = createRequest(Poco::Net::HTTPRequest::HTTP_POST, uri.getPathAndQuery());
        if (!body.empty())
            request->setContentLength(static_cast<std::streamsize>(body.size()));
        request->setContentType(contentType);
        std::ostream& out = sendRequest(request);
        if (!body.empty())
            out << body;

        Poco::Net::HTTPResponse response;
        std::istream& in = receiveResponse(response);
        const int status = static_cast<int>(response.getStatus());
        if (!isSuccessStatus(status))
            throw Poco::Exception(Poco::format("status: %?d", status), 0);
        if (logger().trace())
        {
            std::string answer;
            Poco::StreamCopier::copyToString(in, answer);
            poco_trace_f2(logger(), "POST response code %?d: %s", status, answer);
        }
        return true;
    }
    catch (const Poco::Exception& e)
    {
        poco_debug_f4(logger(), "Cannot send the POST request to server '%s', %s: '%s' '%s'", uriForLog(uri),
                      std::string(e.className()), e.message(), e.displayText());
    }
    return false;
}

bool KavroHTTPClientSession::get(const Poco::URI& uri, std::string& body)
{
    try
    {
        sendRequest(createRequest(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery()));
        Poco::Net::HTTPResponse response;
        std::istream& in = receiveResponse(response);
        body.clear();
        Poco::StreamCopier::copyToString(in, body);
        return true;
    }
    catch (const Poco::Exception&)
    {
        poco_debug_f1(logger(), "Cannot send the GET request to server %s", uriForLog(uri));
    }
    return false;
}

bool isSuccessStatus(int status)
{
    return status >= 200 && status <= 299;
}

std::string uriForLog(const Poco::URI& uri)
{
    Poco::URI shown(uri);
    shown.setUserInfo("");
    return shown.toString();
}
