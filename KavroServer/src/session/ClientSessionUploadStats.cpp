/*
 * Writes upload readings as compact JSON lines. kEmptyStats is the header line, built once at
 * static initialisation from the shared key constants.
 */
#include "session/ClientSessionUploadStats.h"

#include "KavroSuite/Constants.h"

namespace
{
std::string makeEmptyStats()
{
    using namespace Kavro::SessionStats;
    // An object with only the type key and the upload value, ended by a line feed.
    return std::string("{\"") + kTypeKey + "\":\"" + kUploadStatsValue + "\"}\n";
}
} // namespace

const std::string ClientSessionUploadStats::kEmptyStats = makeEmptyStats();

ClientSessionUploadStats::ClientSessionUploadStats(int index, Poco::Timespan elapsed, unsigned long bytesTransferred)
    : m_index(index)
    , m_elapsed(elapsed)
    , m_bytesTransferred(bytesTransferred)
{
}

std::ostream& operator<<(std::ostream& stream, const ClientSessionUploadStats& stats)
{
    using namespace Kavro::SessionStats;
    // Keys in ascending byte order, no blanks: the same text a JSON
    // stringifier gives for this object.
    stream << "{\"" << kBytesTransferredKey << "\":" << stats.getBytesTransferred() << ",\"" << kElapsedTimeKey
           << "\":" << stats.getElapsed().totalMicroseconds() / 1000 << ",\"" << kIndexKey << "\":" << stats.getIndex()
           << ",\"" << kTypeKey << "\":\"" << kUploadStatsValue << "\"}\n";
    return stream;
}
