#pragma once

#include "session/UploadStatsSeries.h"

#include <functional>
#include <ostream>
#include <string>

// What an /upload-stats request asks for. Default period 100 ms, default
// duration 15000 ms (both parsed with ',' as thousands separator), index 0
// when empty, unparsable or negative. The period and duration are saturated to the range the upload recorder
// accepts; the recorder bounds every series further, whichever front end
// asked for it.
UploadStatsRequest parseUploadStatsRequest(const std::string& updatePeriod, const std::string& testDuration,
                                           const std::string& index);

// The upload-statistics series of the guid's session written to the stream
// that open returns: the empty statistics line, then one line per reading,
// each flushed (one chunk of a chunked response) as it comes. The series
// takes the request's period and duration before open is called, so a
// client that starts uploading as soon as it sees the answer's head uploads
// into the series it asked for. False as soon as a write fails (the client
// is gone): the stream ends there.
bool writeUploadStats(KavroServer& server, const std::string& guid, const UploadStatsRequest& request,
                      const std::function<std::ostream&()>& open);
