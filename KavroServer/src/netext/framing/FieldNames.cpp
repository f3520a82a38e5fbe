/*
 * Compares header field names and Connection options without regard to letter case, after trimming
 * ASCII white space from around them. Only the text is lowered, so the second argument must
 * already be in lower case.
 */
#include "netext/framing/FieldNames.h"

#include <Poco/Ascii.h>

#include <cstddef>

namespace
{
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && Poco::Ascii::isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && Poco::Ascii::isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

bool equalIgnoringCase(std::string_view text, std::string_view lowerCase)
{
    if (text.size() != lowerCase.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // "Content-Length" passed as lowerCase would never match, because that side is compared as
        // given.
        if (Poco::Ascii::toLower(text[i]) != lowerCase[i])
            return false;
    }
    return true;
}
} // namespace

bool fieldNameIs(std::string_view name, std::string_view lowerCaseName)
{
    return equalIgnoringCase(trimmed(name), lowerCaseName);
}

bool isBodyFramingFieldName(std::string_view name)
{
    return fieldNameIs(name, "content-length") || fieldNameIs(name, "transfer-encoding");
}

bool asksKeepAlive(bool http10, std::string_view connectionOptions)
{
    bool keepAlive = false;
    for (std::string_view rest = connectionOptions; !rest.empty();)
    {
        const std::string_view::size_type comma = rest.find(',');
        const std::string_view option = trimmed(rest.substr(0, comma));
        // "close" wins wherever it stands, so "keep-alive, close" gives false.
        if (equalIgnoringCase(option, "close"))
            return false;
        keepAlive = keepAlive || equalIgnoringCase(option, "keep-alive");
        // Empty options, as in "close," or ",,", trim to nothing and match no option.
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    // HTTP/1.1 keeps the connection unless it was closed above, and HTTP/1.0 keeps it only if
    // "keep-alive" was seen.
    return !http10 || keepAlive;
}
