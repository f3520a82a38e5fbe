/*
 * Runs the body once and catches Poco exceptions from most to least derived, so each is logged at
 * debug under its own kind and none escapes; non-Poco exceptions pass through untouched.
 */
#include "connection/ConnectionEnd.h"

#include "app/KavroServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

void endOnDisconnect(const std::function<void()>& body)
{
    try
    {
        body();
    }
    catch (const Poco::Net::NetException& e)
    {
        poco_debug(logger(), "Disconnect NetException: " + e.displayText());
    }
    catch (const Poco::IOException& e)
    {
        poco_debug(logger(), "Disconnect IOException: " + e.displayText());
    }
    catch (const Poco::Exception& e)
    {
        poco_debug(logger(), "Disconnect Exception: " + e.displayText());
    }
}
