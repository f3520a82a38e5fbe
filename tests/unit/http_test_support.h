/*
 * Fills in every abstract member of the framework's server request and response so both can be
 * built with no connection behind them. The request holds just a method, a target and any headers
 * the test sets; its body stream is empty and both of its addresses are one fixed loopback
 * address. The response keeps one flag that any of its sending paths sets.
 */
#pragma once

// Stand-ins for the framework's server request and response, for testing
// code that only reads request headers and sets response headers.

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>

#include <sstream>
#include <string>

namespace http_test
{

class FakeRequest : public Poco::Net::HTTPServerRequest
{
public:
    // Only the method and target are set here; a test adds headers afterwards through the
    // inherited header setters.
    FakeRequest(const std::string& method, const std::string& uri)
        : m_params(new Poco::Net::HTTPServerParams)
    {
        setMethod(method);
        setURI(uri);
    }

    std::istream& stream() override { return m_body; }
    const Poco::Net::SocketAddress& clientAddress() const override { return m_address; }
    const Poco::Net::SocketAddress& serverAddress() const override { return m_address; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *m_params; }
    // Code that asks the request for its response gets a NotImplementedException instead of an
    // object.
    Poco::Net::HTTPServerResponse& response() const override { throw Poco::NotImplementedException("response"); }
    bool secure() const override { return false; }

private:
    std::istringstream m_body;
    Poco::Net::SocketAddress m_address{"127.0.0.1", 1};
    Poco::AutoPtr<Poco::Net::HTTPServerParams> m_params;
};

class FakeResponse : public Poco::Net::HTTPServerResponse
{
public:
    void sendContinue() override {}
    // Sets the flag before any byte is written, so sent() is true as soon as send() is called.
    std::ostream& send() override
    {
        m_sent = true;
        return m_body;
    }
    // These ways of answering only set the flag; their file, buffer, redirect target or realm is
    // dropped.
    void sendFile(const std::string&, const std::string&) override { m_sent = true; }
    void sendBuffer(const void*, std::size_t) override { m_sent = true; }
    void redirect(const std::string&, HTTPStatus) override { m_sent = true; }
    void requireAuthentication(const std::string&) override { m_sent = true; }
    bool sent() const override { return m_sent; }

    // The header value, or "(none)" when the header is not set.
    std::string header(const std::string& name) const { return has(name) ? get(name) : "(none)"; }

private:
    bool m_sent = false;
    std::ostringstream m_body;
};

} // namespace http_test
