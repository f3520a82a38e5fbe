#pragma once

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>

class KavroHTTPServerSession;

// Serves the HTTP requests of one accepted connection (keep-alive included)
// exactly as the framework's HTTP server connection does, but hands the
// handler KavroHTTPServerRequest and KavroHTTPServerResponse objects, which
// add raw body reads and writes. Bytes of a following request that arrived
// with the previous one stay in the session and are answered next.
//
// Use: KavroHTTPServerConnection(socket, params, factory).run();
class KavroHTTPServerConnection : public Poco::Net::TCPServerConnection
{
public:
    KavroHTTPServerConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                              Poco::Net::HTTPRequestHandlerFactory::Ptr factory);
    ~KavroHTTPServerConnection() override;

    // Reads and answers requests until the connection ends. Exceptions of a
    // handler (after the 500 answer when nothing was sent yet) and network
    // errors leave run() to the caller.
    void run() override;

private:
    static void sendErrorResponse(KavroHTTPServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status);

    Poco::Net::HTTPServerParams::Ptr m_params;
    Poco::Net::HTTPRequestHandlerFactory::Ptr m_factory;
};
