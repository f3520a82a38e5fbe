#pragma once

#include <Poco/Net/MessageHeader.h>

// True when the message has no Content-Length field, or when every
// Content-Length field is a plain decimal number (digits only, within 63 bits)
// and all of them give the same value. Anything else leaves the body's end
// unknown: the request is refused rather than a length guessed.
bool hasValidContentLength(const Poco::Net::MessageHeader& header);
