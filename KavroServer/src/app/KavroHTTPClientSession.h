#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <boost/shared_ptr.hpp>

#include <iosfwd>
#include <string>

// The server's own outbound HTTP client for the maker's services: one
// session to the host and port of one URI (plain for "http", TLS with the
// process's client context for any other scheme) that stamps every request
// with the headers identifying this server. Made, used and dropped by one
// thread for one exchange.
class KavroHTTPClientSession
{
public:
    static constexpr int kDefaultTimeoutSeconds = 25;

    explicit KavroHTTPClientSession(const Poco::URI& uri);
    ~KavroHTTPClientSession();

    KavroHTTPClientSession(const KavroHTTPClientSession&) = delete;
    KavroHTTPClientSession& operator=(const KavroHTTPClientSession&) = delete;

    // Connection, send and receive time-out of the session.
    void setTimeout(const Poco::Timespan& timeout);
    Poco::Timespan timeout() const;

    // An HTTP/1.1 request carrying "User-Agent", "X-KavroServer-Id" and
    // "X-KavroServer-Capabilities"; the server state's errors propagate.
    boost::shared_ptr<Poco::Net::HTTPRequest> createRequest(const std::string& method, const std::string& target);
    std::ostream& sendRequest(boost::shared_ptr<Poco::Net::HTTPRequest> request);
    std::istream& receiveResponse(Poco::Net::HTTPResponse& response);

    // May be called from another thread while an exchange runs: shuts the
    // connection down (a connection attempt included) so that a blocked
    // send or receive fails at once. The owning thread still closes it.
    void abort();

    // Posts the body to the URI's path and query. True for a 2xx answer;
    // every framework failure (and any other status) is logged at debug and
    // gives false.
    bool post(const Poco::URI& uri, const std::string& body, const std::string& contentType);
    // Reads the answer to a GET of the URI's path and query into body. False
    // only when the exchange itself fails.
    bool get(const Poco::URI& uri, std::string& body);

private:
    Poco::Net::Context::Ptr m_context;
    boost::shared_ptr<Poco::Net::HTTPClientSession> m_session;
};

// True for the statuses a post counts as success (200 to 299).
bool isSuccessStatus(int status);

// The URI as text without its user information, for log lines.
std::string uriForLog(const Poco::URI& uri);
