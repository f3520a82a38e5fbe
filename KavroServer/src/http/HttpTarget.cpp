#include "http/HttpTarget.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

std::optional<HttpTarget> readHttpTarget(const std::string& method, const std::string& target)
{
    HttpTarget result;
    try
    {
        // The token must never reach a log record: it goes first.
        bool hasCorsToken = false;
        result.uri = removeQueryParameter(target, "ct", result.corsQueryToken, hasCorsToken);
        // An absolute target's path is what follows its authority: the
        // endpoint is never read from a scheme or a host.
        const Poco::URI uri(result.uri);
        result.values = readQueryValues(uri);
        result.match = chooseHttpRoute(method, uri.getPath());
    }
    catch (const Poco::SyntaxException&)
    {
        return std::nullopt;
    }
    return result;
}
