/*
 * Builds a response head by hand; each part must pass isHeadText() before it is appended, or it is
 * left out or replaced.
 */
#include "netext/httpserver/HttpResponseHead.h"

#include <Poco/NumberFormatter.h>

bool isHeadText(std::string_view text)
{
    // The view's explicit length of 3 puts the NUL into the searched set; a bare literal would end
    // at it and search for CR and LF only.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void appendResponseHead(const Poco::Net::HTTPResponse& response, std::string& text)
{
    const std::string& version = response.getVersion();
    text.append(isHeadText(version) ? version : Poco::Net::HTTPMessage::HTTP_1_1).append(1, ' ');
    Poco::NumberFormatter::append(text, static_cast<int>(response.getStatus()));
    const std::string& reason = response.getReason();
    text.append(1, ' ')
        .append(isHeadText(reason) ? reason : Poco::Net::HTTPResponse::getReasonForStatus(response.getStatus()))
        .append("\r\n");
    for (auto it = response.begin(); it != response.end(); ++it)
    {
        if (isHeadText(it->first) && isHeadText(it->second))
            text.append(it->first).append(": ").append(it->second).append("\r\n");
    }
    text.append("\r\n");
}
