// Route choice and query values of an HTTP request, in the order the request
// handler applies them: the CORS token parameter is taken out of the URI,
// the path and query values are read, the route is chosen and the values
// the endpoints use are parsed. Input: the method, an LF, the request URI.
#include "http/HttpRequestValues.h"
#include "http/HttpRoute.h"
#include "http/UploadStatsStream.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string method = split == std::string::npos ? std::string("GET") : input.substr(0, split);
    const std::string target = split == std::string::npos ? input : input.substr(split + 1);

    try
    {
        std::string token;
        bool hasToken = false;
        const std::string uri = removeQueryParameter(target, "ct", token, hasToken);
        if (!hasToken && uri != target)
            std::abort();
        if (hasToken)
        {
            std::string again;
            bool twice = false;
            removeQueryParameter(uri, "ct", again, twice);
            if (twice)
                std::abort();
        }

        const std::string path = Poco::URI(uri).getPath();
        const HttpQueryValues values = readQueryValues(uri);
        if (!values.guid.empty() && !isUsableGuid(values.guid))
            std::abort();
        const HttpRouteMatch match = chooseHttpRoute(method, path);
        if (httpRouteName(match.route) == nullptr)
            std::abort();
        const int64_t downloadSize = downloadSizeFromText(values.size);
        if (downloadSize < 1 || downloadSize > kMaxDownloadSize)
            std::abort();
        parseUploadStatsRequest(values.updatePeriod, values.testDuration, values.index);
    }
    catch (const Poco::SyntaxException&)
    {
        // A URI (or a query name or value) that does not decode ends the
        // request with an error answer from the connection, before routing.
    }
    return 0;
}
