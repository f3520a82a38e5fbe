#include "netext/httpserver/HttpResponseHead.h"

#include <Poco/NumberFormatter.h>

void appendResponseHead(const Poco::Net::HTTPResponse& response, std::string& text)
{
    text.append(response.getVersion()).append(1, ' ');
    Poco::NumberFormatter::append(text, static_cast<int>(response.getStatus()));
    text.append(1, ' ').append(response.getReason()).append("\r\n");
    for (auto it = response.begin(); it != response.end(); ++it)
        text.append(it->first).append(": ").append(it->second).append("\r\n");
    text.append("\r\n");
}
