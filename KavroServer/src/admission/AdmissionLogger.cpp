/*
 * Gives the running application's logger, or a named logger when Application::instance() throws
 * for want of an application.
 */
#include "admission/AdmissionLogger.h"

#include <Poco/Exception.h>
#include <Poco/Util/Application.h>

Poco::Logger& admissionLogger()
{
    try
    {
        return Poco::Util::Application::instance().logger();
    }
    catch (const Poco::NullPointerException&)
    {
        return Poco::Logger::get("KavroServer.admission");
    }
}
