#pragma once

// Stand-in answers of the certificate service (given to a FakeService as its
// responder, so that a test can act while the server's request is still
// open), and the application object set up for certificate requests (an
// instance ID, the run-time test CA trusted).

#include "fake_http_service.h"
#include "tls_fixture.h"
#include "tls_test_support.h"

#include "tls/TLSInitializer.h"

#include <Poco/JSON/Object.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace cert_test
{

using fake_service::FakeService;
using fake_service::SeenRequest;

inline void answer(Poco::Net::HTTPServerResponse& response, int status, const std::string& body)
{
    response.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
    response.setContentLength(static_cast<std::streamsize>(body.size()));
    response.send() << body;
}

// 401 with a token in "WWW-Authenticate".
inline void answerToken(Poco::Net::HTTPServerResponse& response, const std::string& token)
{
    response.set("WWW-Authenticate", "Token realm=\"certificates\", token=" + token);
    answer(response, 401, "{\"error\":\"authenticate\"}");
}

inline std::string certificateJson(const std::string& key, const std::string& certificate, const std::string& chain,
                                   bool withChain = true)
{
    Poco::JSON::Object object;
    object.set("privkey", key);
    object.set("cert", certificate);
    if (withChain)
        object.set("chain", chain);
    std::ostringstream text;
    object.stringify(text);
    return text.str();
}

// The header's value, or "(none)".
inline std::string header(const SeenRequest& request, const std::string& name)
{
    for (const auto& h : request.headers)
        if (Poco::icompare(h.first, name) == 0)
            return h.second;
    return "(none)";
}

// An application object with an instance ID whose outbound client trusts
// the run-time test CA; the test PKI has an HTTPS service certificate for
// localhost and an issued certificate for the service to hand out.
class CertificateTest : public tls_test::ServerWithLog
{
protected:
    void SetUp() override
    {
        ServerWithLog::SetUp();
        instanceId = initWithInstanceId();
        ASSERT_TRUE(pki.ok);
        ASSERT_TRUE(pki.makeServerCertificate("service", "localhost"));
        ASSERT_TRUE(pki.makeServerCertificate("issued", "issued.test"));
        TLSInitializer::instance().addCaBundleToContext(TLSInitializer::instance().defaultClientContext(), "test",
                                                        tls_test::readFile(pki.caFile()));
    }

    Poco::Net::Context::Ptr serviceContext() const
    {
        return new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, pki.keyFile("service"),
                                      pki.certFile("service"), "", Poco::Net::Context::VERIFY_NONE);
    }

    // Points the server at the service: https://localhost:<port>, or plain http.
    void useService(const FakeService& service, bool secure = true)
    {
        config().setString("KavroServer.hostApiUrl", std::string(secure ? "https" : "http") + "://localhost:" +
                                                         std::to_string(service.port()));
    }

    // The issued certificate as the service hands it out (the test CA as chain).
    std::string issuedJson(bool withChain = true) const
    {
        return certificateJson(tls_test::readFile(pki.keyFile("issued")), tls_test::readFile(pki.certFile("issued")),
                               tls_test::readFile(pki.caFile()), withChain);
    }

    tls_test::TestPki pki;
    std::string instanceId;
};

} // namespace cert_test
