// Route choice and query values of an HTTP request, read as the request
// handler reads them (readHttpTarget): the CORS token parameter is taken out
// of the URI, the path and query values are read, the route is chosen; then
// the values the endpoints use are parsed. The direct reading of a common
// target must give what the URI reader gives for it, field for field, and
// the endpoint alone (the keep-alive loop's reading) the same endpoint.
// Input: the method, an LF, the request URI.
#include "http/HttpRequestValues.h"
#include "http/HttpRoute.h"
#include "http/HttpTarget.h"
#include "http/UploadStatsStream.h"

#include <Poco/Exception.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string method = split == std::string::npos ? std::string("GET") : input.substr(0, split);
    const std::string target = split == std::string::npos ? input : input.substr(split + 1);

    // A URI (or a query name or value) that does not decode ends the request
    // with status 400 from the handler, before routing.
    const std::optional<HttpTarget> read = readHttpTarget(method, target);
    const std::optional<HttpTarget> inFull = readHttpTargetInFull(method, target);
    if (!(read == inFull))
        std::abort();
    // The keep-alive loop reads the endpoint alone.
    const std::optional<HttpRouteMatch> route = readHttpTargetRoute(method, target);
    if (route ? !inFull || !(*route == inFull->match) : inFull.has_value())
        std::abort();
    // A target of the common form always reads.
    if (readCommonFormTarget(method, target) && !inFull)
        std::abort();
    if (!read)
        return 0;
    if (read->uri != target)
    {
        // Only the token parameter is ever taken out, and all of it.
        if (read->uri.size() >= target.size())
            std::abort();
        std::string again;
        bool twice = false;
        try
        {
            removeQueryParameter(read->uri, "ct", again, twice);
        }
        catch (const Poco::SyntaxException&)
        {
            std::abort();
        }
        if (twice)
            std::abort();
    }
    if (!read->values.guid.empty() && !isUsableGuid(read->values.guid))
        std::abort();
    if (httpRouteName(read->match.route) == nullptr)
        std::abort();
    const int64_t downloadSize = downloadSizeFromText(read->values.size);
    if (downloadSize < 1 || downloadSize > kMaxDownloadSize)
        std::abort();
    parseUploadStatsRequest(read->values.updatePeriod, read->values.testDuration, read->values.index);
    return 0;
}
