#pragma once

#include "netext/framing/HttpFraming.h"
#include "netext/framing/RawBodySource.h"

#include <Poco/Net/HTTPResponse.h>

#include <cstddef>
#include <string>

// A request body read to its end before anything is done with it, for a
// handler that must never take a part of a body for all of it.
struct WholeBody
{
    enum class Outcome
    {
        Whole,    // every byte its framing announced (no framing: empty)
        CutShort, // the peer closed, or the connection failed, before the end
        Stalled,  // the receive time-out ran out before the end
        TooLong,  // longer than the reader takes: not read further
    };

    Outcome outcome = Outcome::Whole;
    std::string bytes; // the body, when whole

    bool whole() const { return outcome == Outcome::Whole; }
};

// Reads the body its framing announces off source, keeping at most maxBytes
// of it; a body announced or found longer is TooLong. A request with neither
// Content-Length nor chunked framing has an empty body. Broken chunk framing
// (and a framing that is Invalid) raises RequestFramingException, as every
// read of a request body does.
WholeBody readWholeBody(RawBodySource& source, const RequestBodyFraming& framing, std::size_t maxBytes);

// Why a body that is not whole was refused, for a log line.
const char* wholeBodyFault(WholeBody::Outcome outcome);

// The answer to a request whose body is not whole: 400 for a body cut
// short, 408 for a stalled one, 413 for one too long.
Poco::Net::HTTPResponse::HTTPStatus wholeBodyRefusal(WholeBody::Outcome outcome);
