/*
 * Checks a header's Content-Length fields by walking every field, so duplicate fields are compared
 * with each other rather than only the first one being read.
 */
#include "netext/HttpFraming.h"

#include <Poco/Net/HTTPMessage.h>
#include <Poco/String.h>

#include <cstdint>
#include <limits>
#include <string>

namespace
{
// The value of a plain decimal number within 63 bits; -1 when it is not one.
int64_t plainLength(const std::string& text)
{
    if (text.empty())
        return -1;
    uint64_t value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return -1;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // This is the overflow test, done before multiplying. Appending 7 to 922337203685477580
        // gives INT64_MAX and passes. Appending 8 to it fails and returns -1.
        if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10)
            return -1;
        value = value * 10 + digit;
    }
    return static_cast<int64_t>(value);
}
} // namespace

bool hasValidContentLength(const Poco::Net::MessageHeader& header)
{
    int64_t seen = -1;
    for (auto it = header.begin(); it != header.end(); ++it)
    {
        // Names compare without regard to case, so content-length and CONTENT-LENGTH both count.
        if (Poco::icompare(it->first, Poco::Net::HTTPMessage::CONTENT_LENGTH) != 0)
            continue;
        const int64_t length = plainLength(it->second);
        // Stops at the first bad value, or at one that differs from an earlier field. Equal
        // duplicates such as 5 and 5 pass.
        if (length < 0 || (seen >= 0 && length != seen))
            return false;
        seen = length;
    }
    return true;
}
