#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>

// What is left of an answer's body, read up to maxBytes. A body that holds
// more is not read further: Poco::DataException "the answer exceeds N bytes"
// is thrown once maxBytes + 1 bytes have arrived, so a peer can never make
// the reader hold more than that. A stream that ends in its bad state (a
// broken, timed-out or cancelled connection, a body its reader refused)
// throws Poco::IOException: what was read is not the whole answer. A stream
// that rethrows its failures passes them on.
std::string readBoundedAnswer(std::istream& in, std::size_t maxBytes);
