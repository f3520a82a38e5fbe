/*
 * Obtains server certificates: a self-signed one from makeSelfSignedChain, or an issued one by
 * posting this server's listening addresses as JSON to the certificate service and turning the
 * JSON answer into a chain. The issued path runs generateLetsEncryptCertificate, then
 * requestLetsEncryptCertificate, which repeats the POST with tokens taken from 401 answers, and
 * then parseResponse. A ChallengeStore holds ACME challenges, and it holds the service's token
 * while an attempt carries it. stop() sets a flag that is checked before each attempt and cancels
 * the connection in progress.
 */
#include "tls/TLSCertificateGenerator.h"

#include "app/BoundedAnswer.h"
#include "app/Config.h"
#include "app/KavroHTTPClientSession.h"
#include "app/KavroServer.h"
#include "tls/SelfSignedCertificate.h"
#include "tls/TlsErrorText.h"

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/RegularExpression.h>

#include <boost/make_shared.hpp>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <istream>
#include <ostream>
#include <sstream>

const char* const TLSCertificateGenerator::KAVRO_CHALLENGE_KEY = ChallengeStore::RESERVED_KEY;

namespace
{
Poco::URI certificateRequestUri()
{
    return Poco::URI(config().getString(Config::KAVRO_API_PORTAL_URL) + "/le/generate");
}

std::string requestTarget(const Poco::URI& uri)
{
    const std::string target = uri.getPathAndQuery();
    return target.empty() ? "/" : target;
}
} // namespace

TLSCertificateGenerator::TLSCertificateGenerator(ChallengeStore::Clock clock) : m_store(std::move(clock))
{
}

ChallengeStore::AddResult TLSCertificateGenerator::addChallenge(const std::string& token, const std::string& value)
{
    return m_store.addAcme(token, value);
}

Poco::SharedPtr<std::string> TLSCertificateGenerator::getChallenge(const std::string& token)
{
    return m_store.getAcme(token);
}

void TLSCertificateGenerator::removeChallenge(const std::string& token)
{
    m_store.removeAcme(token);
}

Poco::SharedPtr<std::string> TLSCertificateGenerator::getAuthToken()
{
    return m_store.getToken();
}

void TLSCertificateGenerator::cancelCertificateGeneration()
{
    m_generating = false;
    m_store.clear();
}

TLSCertificateChain TLSCertificateGenerator::generateSelfSignedCertificate()
{
    poco_information(logger(), "Generating self-signed certificate");
    return makeSelfSignedChain();
}

TLSCertificateChain TLSCertificateGenerator::generateLetsEncryptCertificate()
{
    // Checked before the generating flag is raised, so a request refused at shutdown leaves the
    // state untouched.
    checkNotStopped();
    m_generating = true;
    struct EndGeneration
    {
        TLSCertificateGenerator& generator;
        // Runs on every exit from this method, by return or by exception, so the generating flag
        // drops and the store is emptied either way.
        ~EndGeneration() { generator.cancelCertificateGeneration(); }
    } endGeneration{*this};

    const Poco::URI uri = certificateRequestUri();
    // The shared canceller lets stop() abort this session while it waits.
    KavroHTTPClientSession session(uri, &m_canceller);
    session.setTimeout(Poco::Timespan(kRequestTimeoutSeconds, 0));

    Poco::Net::HTTPResponse response;
    // An empty token makes the first attempt use the server's own credentials.
    std::istream& body = requestLetsEncryptCertificate(session, response, "");
    if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
    {
        poco_debug(logger(), "Parsing LE certificate response");
        return parseResponse(body);
    }
    // Any status but 200, a final 401 included, is a failure; 503, for example, gives "Invalid
    // response (503) from certificate server: <reason>".
    throw Poco::ApplicationException(Poco::format("Invalid response (%?d) from certificate server: %s",
                                                  static_cast<int>(response.getStatus()), response.getReason()));
}

std::istream& TLSCertificateGenerator::requestLetsEncryptCertificate(KavroHTTPClientSession& session,
                                                                     Poco::Net::HTTPResponse& response,
                                                                     const std::string& token)
{
    const Poco::URI uri = certificateRequestUri();
    const std::string body = requestBody(KavroServer::instance().getListeningIPAddresses());
    // The token is handed out only while the attempt that carries it runs.
    struct TokenScope
    {
        ChallengeStore& store;
        // Also runs when an attempt throws, so a token set before a failed send does not stay
        // readable.
        ~TokenScope() { store.removeToken(); }
    } tokenScope{m_store};

    std::string attemptToken = token;
    for (int attempt = 1;; ++attempt)
    {
        // Checked on each attempt, so a stop() between two rounds ends the loop with an exception.
        checkNotStopped();
        auto request = session.createRequest(Poco::Net::HTTPRequest::HTTP_POST, requestTarget(uri));
        request->set("Accept", "application/json");
        addAuthorization(*request, uri, attemptToken);
        request->setContentType("application/json");
        request->setContentLength(static_cast<std::streamsize>(body.size()));
        if (attemptToken.empty())
        {
            poco_debug_f1(logger(), "Requesting LE certificate from '%s'", uriForLog(uri));
        }
        else
        {
            // Published just before the send, so getAuthToken hands it out while this attempt
            // runs.
            m_store.setToken(attemptToken);
            poco_debug_f2(logger(), "Requesting LE certificate from '%s' token = '%s'", uriForLog(uri), attemptToken);
        }

        session.sendRequest(request) << body;
        std::istream& in = session.receiveResponse(response);
        // The token is withdrawn as soon as the answer's head arrives; the next round sets its
        // own.
        m_store.removeToken();

        // The loop ends on any status but 401, on a 401 without the header, or on the last allowed
        // attempt; with kMaxAttempts at 5, a 401 on the fifth attempt is returned as it is.
        if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_UNAUTHORIZED ||
            !response.has("WWW-Authenticate") || attempt >= kMaxAttempts)
            return in;
        const std::string next = findServiceToken(response.get("WWW-Authenticate"));
        // A 401 whose header carries no token cannot be retried, so it goes back to the caller.
        if (next.empty())
            return in;
        attemptToken = next;
    }
}

void TLSCertificateGenerator::addAuthorization(Poco::Net::HTTPRequest& request, const Poco::URI& uri,
                                               const std::string& token) const
{
    if (!token.empty())
    {
        request.set("Authorization", "Token " + token);
        return;
    }
    const std::string password = config().getString("KavroServer.host.password", "");
    if (password.empty())
        return;
    // The session speaks TLS for every scheme but "http".
    if (uri.getScheme() == "http")
    {
        poco_warning_f1(logger(), "Not sending the server credentials to the certificate service over plain http (%s)",
                        uriForLog(uri));
        return;
    }
    // The user name is the server instance id, and the password is the configured one.
    Poco::Net::HTTPBasicCredentials(KavroServer::instance().getServerInstanceId().toString(), password)
        .authenticate(request);
}

TLSCertificateChain TLSCertificateGenerator::parseResponse(std::istream& in)
{
    // The framework's PEM readers throw with OpenSSL's reasons still queued
    // on the thread; the next TLS call made there would read them as its own
    // failure. Whatever the outcome, the queue is left empty.
    struct ClearErrors
    {
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;

    // The parser would keep whatever the service sends; it gets a bounded copy.
    std::istringstream answer(readBoundedAnswer(in, kAnswerMaxBytes));
    Poco::JSON::Parser parser;
    // extract throws when the top level is a JSON array or a plain value rather than an object.
    const Poco::Dynamic::Var parsed = parser.parse(answer);
    const Poco::JSON::Object::Ptr object = parsed.extract<Poco::JSON::Object::Ptr>();

    std::istringstream keyText(getJsonValue(object, "privkey"));
    // The key is read as PEM from the "privkey" text with an empty passphrase; only the
    // private-key stream is given.
    auto key = boost::make_shared<Poco::Crypto::RSAKey>(nullptr, &keyText, "");
    std::istringstream certificateText(getJsonValue(object, "cert"));
    auto certificate = boost::make_shared<Poco::Crypto::X509Certificate>(certificateText);
    std::istringstream chainText(getJsonValue(object, "chain"));
    auto intermediate = boost::make_shared<Poco::Crypto::X509Certificate>(chainText);

    // A key of another certificate would leave the server without a usable
    // certificate; refuse it here so that the request counts as failed.
    Poco::Crypto::EVPPKey evpKey(key.get());
    // Cleared first, so errors queued by the readers above do not mix with this check's own.
    ERR_clear_error();
    if (X509_check_private_key(certificate->certificate(), evpKey) != 1)
    {
        throw Poco::ApplicationException("The private key does not match the certificate");
    }
    return TLSCertificateChain("LetsEncrypt", key, certificate, intermediate);
}

std::string TLSCertificateGenerator::getJsonValue(const Poco::JSON::Object::Ptr& object, const char* key)
{
    // A missing key yields an empty value whose conversion throws, so any absent item ends the
    // parse.
    return object->get(key).convert<std::string>();
}

std::string TLSCertificateGenerator::findServiceToken(const std::string& wwwAuthenticate)
{
    static const Poco::RegularExpression expression("\\btoken=(\\S+)");
    std::vector<std::string> groups;
    // split puts the whole match first and the captured run second: "Token realm=\"x\", token=abc"
    // gives "abc", while "mytoken=abc" has no word start before "token" and gives nothing.
    if (expression.split(wwwAuthenticate, groups) < 2)
        return std::string();
    return groups[1];
}

std::string TLSCertificateGenerator::requestBody(const std::set<std::string>& addresses)
{
    // std::set yields the addresses sorted and without duplicates; with no address the body is
    // {"addresses":[]}.
    Poco::JSON::Array::Ptr list = new Poco::JSON::Array;
    for (const std::string& address : addresses)
        list->add(address);
    Poco::JSON::Object object;
    object.set("addresses", list);
    std::ostringstream text;
    object.stringify(text);
    return text.str();
}

void TLSCertificateGenerator::stop()
{
    // The flag is set before the cancel, so a request that starts after the cancel still meets the
    // refusal in checkNotStopped.
    m_stopped = true;
    m_canceller.cancel();
}

void TLSCertificateGenerator::checkNotStopped() const
{
    if (m_stopped)
        throw Poco::ApplicationException("Certificate requests end at shutdown");
}
