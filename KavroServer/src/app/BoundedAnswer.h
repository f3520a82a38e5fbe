#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

// What is left of an answer's body, read up to maxBytes. A body that holds
// more is not read further: Poco::DataException "the answer exceeds N bytes"
// is thrown once maxBytes + 1 bytes have arrived, so a peer can never make
// the reader hold more than that. A stream that fails (a broken or
// timed-out connection) ends the text where it failed.
std::string readBoundedAnswer(std::istream& in, std::size_t maxBytes);
