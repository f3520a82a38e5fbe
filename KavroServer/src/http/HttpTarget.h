#pragma once

#include "http/HttpRequestValues.h"
#include "http/HttpRoute.h"

#include <optional>
#include <string>
#include <string_view>

// What a request's target means to the handler: the endpoint it reaches and
// the values the endpoints take from its query. The handler answers by it,
// and a keep-alive loop thread that answers a head itself takes the
// endpoint from the same reading (readHttpTargetRoute), so that both read
// every target alike.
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

// Every field alike.
bool operator==(const HttpTarget& a, const HttpTarget& b);

// Reads the target of a request with the given method. No value when the
// target does not read (a broken percent escape, a port that is no number
// or out of range, an IPv6 host without its closing bracket, ...): the
// handler answers such a request 400 and ends the connection. Exceptions
// other than the URI reader's syntax errors pass on.
// A target of the common form (see readCommonFormTarget) is read directly,
// every other one in full (readHttpTargetInFull); both give the same.
std::optional<HttpTarget> readHttpTarget(std::string_view method, std::string_view target);

// The endpoint of readHttpTarget's reading, without the rest: what a
// keep-alive loop thread needs of a head it may answer itself. No value
// when the target does not read.
std::optional<HttpRouteMatch> readHttpTargetRoute(std::string_view method, std::string_view target);

// The reading of any target through the URI reader: the CORS token taken
// out, then the path after any authority and the query decoded.
std::optional<HttpTarget> readHttpTargetInFull(std::string_view method, std::string_view target);

// The reading of a target of the common form, without the URI reader: a
// path that begins with '/' and holds only unreserved characters
// (letters, digits, "-._~") and '/', then none or a query of the same
// characters, '=' and '&', with no parameter named "ct". Nothing in such a
// target is decoded, so its path and parameters are its own bytes. No value
// when the target is not of that form, which says nothing of whether it
// reads.
std::optional<HttpTarget> readCommonFormTarget(std::string_view method, std::string_view target);
