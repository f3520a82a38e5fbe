#pragma once

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>

#include <exception>

// Runs body; whatever it throws goes to the framework's error handler, as a
// listener thread does with what its connection throws. For loops that must
// go on whatever one step throws.
template <typename Body>
void toErrorHandler(Body body)
{
    try
    {
        body();
    }
    catch (const Poco::Exception& e)
    {
        Poco::ErrorHandler::handle(e);
    }
    catch (const std::exception& e)
    {
        Poco::ErrorHandler::handle(e);
    }
    catch (...)
    {
        Poco::ErrorHandler::handle();
    }
}
