#pragma once

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>

class KavroServer;

// Makes one KavroRequestHandler per HTTP request of a test connection.
class KavroRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit KavroRequestHandlerFactory(KavroServer& server);
    ~KavroRequestHandlerFactory() override;

    // The caller owns (and deletes) the returned handler.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override;

private:
    KavroServer& m_server;
};
