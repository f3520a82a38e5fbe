/*
 * Maps a request method and a decoded path to one endpoint by testing fixed rules in order and
 * stopping at the first match. Apart from the exact "/" and the ACME prefix, every rule matches a
 * path suffix, so "/any/dir/ping" reaches the same endpoint as "/ping". The image rule comes last
 * and also hands back the size text it found. httpRouteName gives each route a short label.
 */
#include "http/HttpRoute.h"

#include "http/ImageDownload.h"

#include <algorithm>

const std::vector<std::string> GET_METHODS = {"OPTIONS", "HEAD", "GET"};
const std::vector<std::string> POST_METHODS = {"OPTIONS", "POST"};

namespace
{
const std::string kAcmePrefix = "/.well-known/acme-challenge/";
}

bool ends_with(std::string_view text, std::string_view suffix)
{
    // The length test comes first so that text.size() - suffix.size() cannot wrap around.
    return suffix.size() <= text.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isMethod(std::string_view method, const std::vector<std::string>& methods)
{
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

HttpRouteMatch chooseHttpRoute(std::string_view method, std::string_view path)
{
    HttpRouteMatch result;
    // This is tested before the method, so every method reaches the ACME challenge. A shorter path
    // yields a shorter substr, which cannot compare equal.
    if (path.substr(0, kAcmePrefix.size()) == kAcmePrefix)
    {
        result.route = HttpRoute::AcmeChallenge;
        return result;
    }

    // POST is not in GET_METHODS, so a POST can reach only AcmeChallenge, Upload or Default;
    // OPTIONS is in both lists.
    const bool get = isMethod(method, GET_METHODS);
    // Index needs the exact root path; "/index.html" falls through to the later rules.
    if (get && path == "/")
        result.route = HttpRoute::Index;
    else if (get && ends_with(path, "/crossdomain.xml"))
        result.route = HttpRoute::PolicyFile;
    else if (get && (ends_with(path, "/hi") || ends_with(path, "/hello")))
        result.route = HttpRoute::Hello;
    else if (get && ends_with(path, "/server-id"))
        result.route = HttpRoute::ServerId;
    else if (get && ends_with(path, "/capabilities"))
        result.route = HttpRoute::Capabilities;
    else if (get && ends_with(path, "/ping"))
        result.route = HttpRoute::V3Latency;
    else if (get && ends_with(path, "/getip"))
        result.route = HttpRoute::GetIP;
    else if (get && ends_with(path, "/uptime"))
        result.route = HttpRoute::Uptime;
    else if (get && ends_with(path, "/latency.txt"))
        result.route = HttpRoute::V2Latency;
    else if (isMethod(method, POST_METHODS) && (ends_with(path, "/upload") || ends_with(path, "/upload.php")))
        result.route = HttpRoute::Upload;
    else if (get && ends_with(path, "/upload-stats"))
        result.route = HttpRoute::UploadStats;
    else if (get && ends_with(path, "/download"))
        result.route = HttpRoute::V3Download;
    else if (get && ends_with(path, "/auth-token"))
        result.route = HttpRoute::AuthTokenChallenge;
    else if (get && findImageSizeText(std::string(path), result.imageSize))
        result.route = HttpRoute::V2Download;
    // When nothing matched, the route stays Default and imageSize stays empty. For V2Download,
    // imageSize is set from the path even when the image table lacks that size; the handler
    // answers such a size with 404.
    return result;
}

bool operator==(const HttpRouteMatch& a, const HttpRouteMatch& b)
{
    return a.route == b.route && a.imageSize == b.imageSize;
}

const char* httpRouteName(HttpRoute route)
{
    switch (route)
    {
    case HttpRoute::AcmeChallenge: return "acme-challenge";
    case HttpRoute::Index: return "index";
    case HttpRoute::PolicyFile: return "crossdomain";
    case HttpRoute::Hello: return "hello";
    case HttpRoute::ServerId: return "server-id";
    case HttpRoute::Capabilities: return "capabilities";
    case HttpRoute::V3Latency: return "ping";
    case HttpRoute::GetIP: return "getip";
    case HttpRoute::Uptime: return "uptime";
    case HttpRoute::V2Latency: return "latency.txt";
    case HttpRoute::Upload: return "upload";
    case HttpRoute::UploadStats: return "upload-stats";
    case HttpRoute::V3Download: return "download";
    case HttpRoute::AuthTokenChallenge: return "auth-token";
    case HttpRoute::V2Download: return "image";
    // Default, and any value outside the enumeration, both end up as "default".
    case HttpRoute::Default: break;
    }
    return "default";
}
