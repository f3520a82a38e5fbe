/*
 * Builds the error report's JSON body with Poco's JSON writer, which escapes the text, and posts
 * it to the API's errors path. Nothing is returned and no exception leaves send.
 */
#include "update/ErrorReport.h"

#include "app/KavroHTTPClientSession.h"
#include "app/KavroServer.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/URI.h>

#include <sstream>

const char* const ErrorReport::PATH = "/api/servers/errors";
const char* const ErrorReport::CLOSED_TOO_QUICKLY = "Previous application instance has been closed too quickly.";

std::string ErrorReport::body(const std::string& text)
{
    Poco::JSON::Object object;
    object.set("error", text);
    std::ostringstream out;
    object.stringify(out);
    return out.str();
}

void ErrorReport::send(const std::string& apiUrl, const std::string& text)
{
    const std::string url = apiUrl + PATH;
    try
    {
        const Poco::URI uri(url);
        KavroHTTPClientSession session(uri);
        // The answer is not examined: the manager ends either way.
        session.post(uri, body(text), "application/json");
    }
    catch (const Poco::Exception&)
    {
        // Any Poco exception is logged with this message, whether it came from parsing the
        // address, opening the session or the post itself.
        poco_error_f1(logger(), "Wrong url for error notifications: '%s'", url);
    }
}
