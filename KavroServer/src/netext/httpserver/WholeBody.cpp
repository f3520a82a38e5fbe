/*
 * Reads a request body to its end into one string, picking the reader by the framing kind, and
 * sorts every way the read can stop into an Outcome. readWholeBody sends Length framing to
 * readLength and Chunked framing to readChunked. It turns a receive time-out into Stalled and a
 * failed connection into CutShort, lets RequestFramingException through, and empties the bytes of
 * any body that is not whole. wholeBodyFault and wholeBodyRefusal only translate an Outcome into a
 * log phrase or an answer status.
 */
#include "netext/httpserver/WholeBody.h"

#include "netext/framing/ChunkedBodyReader.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <algorithm>

namespace
{
WholeBody::Outcome readLength(RawBodySource& source, int64_t length, std::size_t maxBytes, std::string& bytes)
{
    // A declared length above the limit is refused before any byte is read: Content-Length 5000
    // with maxBytes 4096 gives TooLong and leaves the body unread.
    if (length > static_cast<int64_t>(maxBytes))
        return WholeBody::Outcome::TooLong;
    bytes.resize(static_cast<std::size_t>(length));
    std::size_t got = 0;
    while (got < bytes.size())
    {
        const int n = source.readBytes(&bytes[got], static_cast<int64_t>(bytes.size() - got));
        // A count of 0 or less means the stream ended before the announced length; readWholeBody
        // later drops the part already read.
        if (n <= 0)
            return WholeBody::Outcome::CutShort;
        got += static_cast<std::size_t>(n);
    }
    return WholeBody::Outcome::Whole;
}

WholeBody::Outcome readChunked(RawBodySource& source, std::size_t maxBytes, std::string& bytes)
{
    ChunkedBodyReader reader(source);
    // One byte more than is kept tells a body that is too long.
    bytes.resize(maxBytes + 1);
    std::size_t got = 0;
    while (got < bytes.size())
    {
        const int n = reader.read(&bytes[got], static_cast<int64_t>(bytes.size() - got));
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    // With maxBytes 4096, a 4097th byte lands in the spare slot, so got is 4097 and the body is
    // TooLong without the rest of its chunks being read.
    if (got > maxBytes)
        return WholeBody::Outcome::TooLong;
    // A body within the limit is whole only when the reader reached the final chunk; a stream that
    // ended earlier is CutShort.
    return reader.ended() ? WholeBody::Outcome::Whole : WholeBody::Outcome::CutShort;
}
} // namespace

WholeBody readWholeBody(RawBodySource& source, const RequestBodyFraming& framing, std::size_t maxBytes)
{
    WholeBody body;
    try
    {
        switch (framing.kind)
        {
        case RequestBodyFraming::Kind::None: break;
        case RequestBodyFraming::Kind::Invalid: throw RequestFramingException("Body framing unclear");
        case RequestBodyFraming::Kind::Length:
            body.outcome = readLength(source, framing.length, maxBytes, body.bytes);
            break;
        case RequestBodyFraming::Kind::Chunked:
            body.outcome = readChunked(source, maxBytes, body.bytes);
            break;
        }
    }
    catch (const RequestFramingException&)
    {
        // Rethrown before the handlers below can turn it into an Outcome.
        throw;
    }
    catch (const Poco::TimeoutException&)
    {
        body.outcome = WholeBody::Outcome::Stalled;
    }
    catch (const Poco::IOException&)
    {
        // A reset or another failure of the connection (network exceptions
        // are IOExceptions): the client is gone before its body ended.
        body.outcome = WholeBody::Outcome::CutShort;
    }
    // A body that is not whole keeps no partial bytes, so no caller can take part of it for the
    // whole.
    if (!body.whole())
        body.bytes.clear();
    return body;
}

const char* wholeBodyFault(WholeBody::Outcome outcome)
{
    switch (outcome)
    {
    case WholeBody::Outcome::Whole: return "whole";
    case WholeBody::Outcome::CutShort: return "the client ended the connection before the body's end";
    case WholeBody::Outcome::Stalled: return "the rest of the body did not come within the receive time-out";
    case WholeBody::Outcome::TooLong: return "the body is too long";
    }
    return "unknown";
}

Poco::Net::HTTPResponse::HTTPStatus wholeBodyRefusal(WholeBody::Outcome outcome)
{
    switch (outcome)
    {
    case WholeBody::Outcome::Whole: return Poco::Net::HTTPResponse::HTTP_OK;
    // CutShort falls through to the 400 at the end.
    case WholeBody::Outcome::CutShort: break;
    case WholeBody::Outcome::Stalled: return Poco::Net::HTTPResponse::HTTP_REQUEST_TIMEOUT;
    case WholeBody::Outcome::TooLong: return Poco::Net::HTTPResponse::HTTP_REQUESTENTITYTOOLARGE;
    }
    return Poco::Net::HTTPResponse::HTTP_BAD_REQUEST;
}
