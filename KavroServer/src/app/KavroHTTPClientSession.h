#pragma once

#include "app/ConnectionCanceller.h"
#include "netext/outbound/ExchangeDeadline.h"
#include "netext/outbound/OutboundHTTPClientSession.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

// The server's own outbound HTTP client for the maker's services: one
// session to the host and port of one URI (plain for "http", TLS with the
// process's client context for any other scheme). Made, used and dropped by
// one thread for one exchange or a short series.
//
// Every request goes out on a fresh connection that this class makes itself
// and attaches to the process's outbound canceller (and to the owner's, when
// one is given): cancelAll() at shutdown, or the owner's cancel, ends a
// connect, a TLS handshake, a send or a receive in progress at once, and
// refuses later ones. Each request with its answer is one exchange, bounded
// as a whole by the time-out: however the service paces its bytes, a send or
// a read once it has passed throws Poco::TimeoutException. Answers are read
// by the callers with readBoundedAnswer() or another bounded loop, never
// whole; a head or a body that ends otherwise than its framing says (cut
// short, malformed, cancelled, timed out) throws, never reads as complete.
class KavroHTTPClientSession
{
public:
    static constexpr int kDefaultTimeoutSeconds = 25;
    // The most of an answer read where only its status matters.
    static constexpr std::size_t kStatusAnswerMaxBytes = 4096;

    // canceller: an owner's canceller that ends this session's exchanges
    // too; it must outlive the session.
    explicit KavroHTTPClientSession(const Poco::URI& uri, ConnectionCanceller* canceller = nullptr);
    ~KavroHTTPClientSession();

    KavroHTTPClientSession(const KavroHTTPClientSession&) = delete;
    KavroHTTPClientSession& operator=(const KavroHTTPClientSession&) = delete;

    // The time-out of each exchange: from the connect of a request to the
    // end of its answer, and of each single wait within it. Applies from the
    // next request on.
    void setTimeout(const Poco::Timespan& timeout);
    Poco::Timespan timeout() const { return m_timeout; }
    // An instant at which the exchanges end instead of one time-out after
    // their start; each single wait still lasts at most the time-out.
    void setDeadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }
    // Without keep-alive (the default) every request says "Connection: close".
    void setKeepAlive(bool keepAlive) { m_keepAlive = keepAlive; }

    // An HTTP/1.1 request carrying "User-Agent", "X-KavroServer-Id" and
    // "X-KavroServer-Capabilities"; the server state's errors propagate.
    boost::shared_ptr<Poco::Net::HTTPRequest> createRequest(const std::string& method, const std::string& target);
    // Connects (dropping the connection of an earlier request) and sends the
    // request head; the request gets the URI's "Host" unless it has one.
    std::ostream& sendRequest(boost::shared_ptr<Poco::Net::HTTPRequest> request);
    std::ostream& sendRequest(Poco::Net::HTTPRequest& request);
    std::istream& receiveResponse(Poco::Net::HTTPResponse& response);

    // Posts the body to the URI's path and query. True for a 2xx answer
    // whose body holds at most kStatusAnswerMaxBytes; every framework
    // failure (a longer answer, any other status) is logged at debug and
    // gives false.
    bool post(const Poco::URI& uri, const std::string& body, const std::string& contentType);
    // Reads the answer to a GET of the URI's path and query into body, at
    // most kStatusAnswerMaxBytes. False when the exchange fails.
    bool get(const Poco::URI& uri, std::string& body);

    // Ends every outbound exchange of the process in progress and refuses
    // every later one: the first step of a shutdown. Safe from any thread.
    static void cancelAll();
    // Whether cancelAll() was called.
    static bool allCancelled();

private:
    using Attachments = std::vector<std::unique_ptr<ConnectionCanceller::Attachment>>;

    // A fresh connection for the next request, its exchange bounded by
    // deadline.
    void connect(const std::shared_ptr<const ExchangeDeadline>& deadline);
    bool cancelled() const;
    void throwIfCancelled() const;

    Poco::URI m_uri;
    Poco::Net::Context::Ptr m_context;
    ConnectionCanceller* m_canceller;
    Poco::Timespan m_timeout;
    bool m_keepAlive = false;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    std::unique_ptr<OutboundHTTPClientSession> m_session;
    // Declared after the session: they let go of its socket before it closes.
    Attachments m_attachments;
};

// True for the statuses a post counts as success (200 to 299).
bool isSuccessStatus(int status);

// The URI as text without its user information, for log lines.
std::string uriForLog(const Poco::URI& uri);
