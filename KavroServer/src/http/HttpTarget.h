#pragma once

#include "http/HttpRequestValues.h"
#include "http/HttpRoute.h"

#include <optional>
#include <string>

// What a request's target means to the handler: the endpoint it reaches and
// the values the endpoints take from its query. The handler answers by it,
// and a keep-alive loop thread that answers a head itself reads the target
// through the same function, so that both read every target alike.
struct HttpTarget
{
    // The target without its CORS token parameter ("ct"): what the request
    // carries on, for the access log and every later reading.
    std::string uri;
    // The token's decoded value; empty when the target has none.
    std::string corsQueryToken;
    HttpQueryValues values;
    HttpRouteMatch match;
};

// Reads the target of a request with the given method. No value when the
// target does not read (a broken percent escape, a port that is no number
// or out of range, an IPv6 host without its closing bracket, ...): the
// handler answers such a request 400 and ends the connection. Exceptions
// other than the URI reader's syntax errors pass on.
std::optional<HttpTarget> readHttpTarget(const std::string& method, const std::string& target);
