/*
 * Hands the HTTP server a new KavroRequestHandler, bound to the shared server, for each request it
 * accepts.
 */
#include "http/KavroRequestHandlerFactory.h"

#include "http/KavroRequestHandler.h"

KavroRequestHandlerFactory::KavroRequestHandlerFactory(KavroServer& server) : m_server(server) {}

KavroRequestHandlerFactory::~KavroRequestHandlerFactory() = default;

Poco::Net::HTTPRequestHandler* KavroRequestHandlerFactory::createRequestHandler(const Poco::Net::HTTPServerRequest&)
{
    return new KavroRequestHandler(m_server);
}
