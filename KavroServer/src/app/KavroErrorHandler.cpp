/*
 * Logs at debug level each exception the framework reports from its threads, with its display text
 * or what() where the exception type has one.
 */
#include "app/KavroErrorHandler.h"

#include "app/KavroServer.h"

void KavroErrorHandler::exception(const Poco::Exception& exc)
{
    poco_debug_f1(logger(), "Poco exception caught: %s", exc.displayText());
}

void KavroErrorHandler::exception(const std::exception& exc)
{
    poco_debug_f1(logger(), "std exception caught: %s", std::string(exc.what()));
}

void KavroErrorHandler::exception()
{
    poco_debug(logger(), "Unknown exception caught.");
}
