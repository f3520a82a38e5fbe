#pragma once

#include <Poco/Timespan.h>

#include <ostream>
#include <string>

// One upload reading of a client session: its index in the series, the time
// since the series started and the bytes uploaded since then. Immutable.
class ClientSessionUploadStats
{
public:
    // The first line of every upload-statistics answer: the type key alone.
    static const std::string kEmptyStats;

    ClientSessionUploadStats(int index, Poco::Timespan elapsed, unsigned long bytesTransferred);

    int getIndex() const { return m_index; }
    Poco::Timespan getElapsed() const { return m_elapsed; }
    unsigned long getBytesTransferred() const { return m_bytesTransferred; }

private:
    int m_index;
    Poco::Timespan m_elapsed;
    unsigned long m_bytesTransferred;
};

// Writes the upload-statistics line of a reading: a compact JSON object with
// the keys "b" (bytes), "e" (elapsed whole milliseconds), "i" (index) and
// "t" ("u"), in that order, and a line feed.
std::ostream& operator<<(std::ostream& stream, const ClientSessionUploadStats& stats);
