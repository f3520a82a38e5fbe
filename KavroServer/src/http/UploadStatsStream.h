#pragma once

#include <Poco/Timespan.h>

#include <ostream>
#include <string>

class KavroServer;

// What an /upload-stats request asks for, after defaults and bounds.
struct UploadStatsRequest
{
    Poco::Timespan updatePeriod;
    Poco::Timespan testDuration;
    int index = 0;
};

// Default period 100 ms, default duration 15000 ms (both parsed with ','
// as thousands separator), index 0 when empty, unparsable or negative. The
// period and duration are saturated to the range the upload recorder
// accepts; the recorder bounds every series further, whichever front end
// asked for it.
UploadStatsRequest parseUploadStatsRequest(const std::string& updatePeriod, const std::string& testDuration,
                                           const std::string& index);

// Starts (or joins) the upload-statistics series of the guid's session and
// writes the empty statistics line, then one line per reading from
// request.index on, flushing after each, until the series has no further
// reading.
void streamUploadStats(KavroServer& server, const std::string& guid, const UploadStatsRequest& request,
                       std::ostream& out);
