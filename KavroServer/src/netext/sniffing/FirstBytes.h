#pragma once

#include <cstddef>
#include <string_view>

// Tells the protocol of a fresh connection (after TLS, if any) by its first
// bytes: HTTP when they begin with a method and its blank, a WebSocket
// upgrade when they begin with "GET /ws", the line protocol otherwise.
// While the bytes could still become one of those (they are a proper prefix
// of a method and its blank, or of "GET /ws"), the protocol is undecided and
// the caller waits for more: a client may send its first segment in pieces.
// A method needs its blank: "GETIP" is a line command, not HTTP. Whole lines
// of the line protocol are never undecided (their line end decides), so a
// line client that sends its command whole is never kept waiting. At most
// LONGEST bytes decide.
namespace FirstBytes
{
enum class Protocol
{
    Undecided, // a proper prefix of what would make HTTP or a WebSocket upgrade
    Http,
    WebSocket,
    Line
};

// Bytes that always decide.
constexpr std::size_t LONGEST = 8;

// The protocol of the bytes arrived so far.
Protocol classify(std::string_view bytes);
// The protocol once no more bytes will come (the peer closed, or waited too
// long): bytes that hold a method and its blank ("GET ", "GET /w") are an
// HTTP head, answered as one that is cut short or late; what else is still
// undecided goes to the line protocol, which answers what it cannot read.
Protocol atEnd(std::string_view bytes);
// True when the bytes begin with a whole request that needs nothing more
// from the peer: a command line with its line end, or an HTTP head (a
// WebSocket upgrade's too) with its empty line that announces no body (no
// field that isBodyFramingFieldName() takes for Content-Length or
// Transfer-Encoding). Whoever serves it can answer
// at once, rather than wait for the rest.
bool requestWhole(std::string_view bytes);

// What first bytes that begin with '<' ask for: the cross-domain policy
// once they hold the whole "<policy-file-request/>" (its NUL after it is not
// waited for), anything else as soon as they leave it. While they are a
// proper prefix of it they are undecided, and the caller reads on: a
// client may send the request in pieces.
enum class Markup
{
    Undecided,
    PolicyRequest,
    Other
};
Markup classifyMarkup(std::string_view bytes);
} // namespace FirstBytes
