/*
 * Reads a stream in 4 KiB slices into a string and refuses a body longer than the given bound.
 */
#include "app/BoundedAnswer.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>

#include <algorithm>
#include <istream>

namespace
{
const std::size_t kReadSlice = 4096;
} // namespace

std::string readBoundedAnswer(std::istream& in, std::size_t maxBytes)
{
    std::string text;
    char buffer[kReadSlice];
    while (in)
    {
        // One byte past the bound is enough to tell that the body is longer.
        const std::size_t wanted = std::min(kReadSlice, maxBytes + 1 - text.size());
        in.read(buffer, static_cast<std::streamsize>(wanted));
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > maxBytes)
            throw Poco::DataException(Poco::format("the answer exceeds %z bytes", maxBytes));
    }
    // A plain end of stream sets only eof and fail, so the text read so far is returned.
    if (in.bad())
        throw Poco::IOException("the answer could not be read to its end");
    return text;
}
