#pragma once

#include <Poco/Net/HTTPResponse.h>

#include <string>
#include <string_view>

// True when text may stand in an answer's head: it holds no CR, LF or NUL,
// the bytes with which a client (or a reader in between) would see a line,
// or the head, end early and what follows as lines or a body of its own.
bool isHeadText(std::string_view text);

// Appends the status line, the header fields and the empty line of a
// response to text: the same bytes the framework's HTTPResponse::write puts
// on a stream, without a stream. Every head the server answers with is
// written here, and nothing that fails isHeadText() reaches it, whoever set
// it (an echo of a request field, say): such a field, name or value, is
// left out; such a reason phrase is replaced by the status's standard one,
// such a version by HTTP/1.1. The rest of the answer stays as it is: its
// framing fields are the server's own, so that the body that follows and
// the stream after it stay in step.
void appendResponseHead(const Poco::Net::HTTPResponse& response, std::string& text);
