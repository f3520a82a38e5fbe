/*
 * Writes a fixed 200 answer straight into text in one pass. The Content-Length digits come from
 * std::to_chars, so a 4-byte body gives "Content-Length: 4"; a HEAD answer keeps that length but
 * leaves the body out.
 */
#include "netext/httpserver/CannedAnswer.h"

#include "netext/httpserver/HttpResponseHead.h"

#include <charconv>

void appendCannedAnswer(const CannedAnswer& answer, bool keepAlive, std::string_view date, std::string_view server,
                        std::string& text)
{
    char length[24];
    const auto digits = std::to_chars(length, length + sizeof length, answer.body.size());
    text.append(answer.version).append(" 200 OK\r\nDate: ").append(date);
    text.append(keepAlive ? "\r\nConnection: Keep-Alive" : "\r\nConnection: Close");
    if (!server.empty() && isHeadText(server))
        text.append("\r\nServer: ").append(server);
    text.append("\r\nContent-Type: ").append(answer.contentType);
    text.append("\r\nContent-Length: ").append(length, digits.ptr).append("\r\n\r\n");
    if (!answer.headOnly)
        text.append(answer.body);
}
