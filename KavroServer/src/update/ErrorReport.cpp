#include "update/ErrorReport.h"

#include "app/KavroServer.h"

#include <Poco/JSON/Object.h>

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
    // The outbound client with the server's identifying headers is not part
    // of this build yet: the report is composed but cannot be sent.
    poco_debug_f3(logger(), "Error report to %s%s not sent: no outbound HTTP client in this build. Report: %s", apiUrl,
                  std::string(PATH), body(text));
}
