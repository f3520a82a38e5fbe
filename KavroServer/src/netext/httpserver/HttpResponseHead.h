#pragma once

#include <Poco/Net/HTTPResponse.h>

#include <string>

// Appends the status line, the header fields and the empty line of a
// response to text: the same bytes the framework's HTTPResponse::write puts
// on a stream, without a stream.
void appendResponseHead(const Poco::Net::HTTPResponse& response, std::string& text);
