#pragma once

#include <string>
#include <string_view>

// A short answer fixed before its request arrives (the latency answers),
// written straight from the arrived head: the same bytes the framework's
// request and response objects would put out for it, without building them.
// Its views are of text that outlives the exchange, never of the head's own
// bytes (the session takes those before the answer is written).
struct CannedAnswer
{
    // The request's version, "HTTP/1.0" or "HTTP/1.1": the answer's too.
    std::string_view version;
    // What the request's version and Connection field ask for (the
    // framework's reading: any Connection value but "close" keeps it alive).
    bool keepAliveAsked = false;
    // A HEAD request: the head alone, the body's length still announced.
    bool headOnly = false;
    std::string_view contentType;
    // The whole body, as sent.
    std::string_view body;
};

// Appends the answer to text: "200 OK", then Date, Connection, Server (when
// one is named, and left out as appendResponseHead leaves it out when it
// fails isHeadText()), Content-Type and Content-Length in the order the
// connection's usual answer sets them, the empty line and the body.
void appendCannedAnswer(const CannedAnswer& answer, bool keepAlive, std::string_view date, std::string_view server,
                        std::string& text);
