#pragma once

#include <string>
#include <string_view>
#include <vector>

// The endpoints an HTTP request can reach, in the order the router tests them.
enum class HttpRoute
{
    AcmeChallenge,
    Index,
    PolicyFile,
    Hello,
    ServerId,
    Capabilities,
    V3Latency,
    GetIP,
    Uptime,
    V2Latency,
    Upload,
    UploadStats,
    V3Download,
    AuthTokenChallenge,
    V2Download,
    Default
};

struct HttpRouteMatch
{
    HttpRoute route = HttpRoute::Default;
    // For V2Download: the size text of the image path ("350x350").
    std::string imageSize;
};

extern const std::vector<std::string> GET_METHODS;  // "OPTIONS", "HEAD", "GET"
extern const std::vector<std::string> POST_METHODS; // "OPTIONS", "POST"

// True when text ends with suffix; an empty suffix always matches.
bool ends_with(std::string_view text, std::string_view suffix);

// True when method is one of methods, compared exactly.
bool isMethod(std::string_view method, const std::vector<std::string>& methods);

// First matching row of the route table for a method and a decoded path.
HttpRouteMatch chooseHttpRoute(std::string_view method, std::string_view path);

bool operator==(const HttpRouteMatch& a, const HttpRouteMatch& b);

const char* httpRouteName(HttpRoute route);
