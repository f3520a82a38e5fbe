#pragma once

#include <Poco/SharedPtr.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Timespan.h>

#include <functional>
#include <string>

class ClientSessionContext;
class KavroServer;

// What a client asks of the upload-statistics series of its session, after
// defaults and bounds; every front end (line, HTTP, WebSocket) fills one.
struct UploadStatsRequest
{
    Poco::Timespan updatePeriod;
    Poco::Timespan testDuration;
    int index = 0;
};

// The command form "UPLOAD_STATS <duration> <period> [<index>]", split at
// single blanks: false when there are fewer than three words or the duration
// does not parse. The period is 100 ms when it does not parse; the index is
// 0 when absent, unparsable or negative. With secondsForm a duration of 999
// or less is in seconds (the line protocol), otherwise always milliseconds.
bool parseUploadStatsCommand(const Poco::StringTokenizer& words, bool secondsForm, UploadStatsRequest& request);

// Receives one text of the series: the empty statistics first (reading ==
// false), then one text per reading. False when the text could not be
// delivered: the stream ends there.
using UploadStatsSink = std::function<bool(const std::string& text, bool reading)>;

// The guid's session, given the request's period and duration unless its
// series already runs; streamUploadStats does this first itself.
Poco::SharedPtr<ClientSessionContext> prepareUploadStats(KavroServer& server, const std::string& guid,
                                                         const UploadStatsRequest& request);

// Starts (or joins) the upload-statistics series of the guid's session and
// hands the empty statistics line and then every reading from request.index
// on to sink, until the series has no further reading or the sink fails.
// False when the sink failed.
bool streamUploadStats(KavroServer& server, const std::string& guid, const UploadStatsRequest& request,
                       const UploadStatsSink& sink);

// The same for a session that prepareUploadStats has already given its
// period and duration.
bool streamUploadStats(ClientSessionContext& context, const UploadStatsRequest& request, const UploadStatsSink& sink);
