/*
 * Turns a client's upload-statistics command into a bounded request and streams that session's
 * readings through a caller-supplied sink. parseUploadStatsCommand fills the request, and
 * prepareUploadStats hands the period and duration to the guid's session. streamUploadStats then
 * sends the empty statistics first and each reading from the requested index on, until no reading
 * is returned or the sink refuses.
 */
#include "session/UploadStatsSeries.h"

#include "app/KavroServer.h"
#include "session/ClientSessionContext.h"
#include "session/ClientSessionUploadStats.h"
#include "session/UploadStatsRecorder.h"

#include <Poco/NumberParser.h>

#include <algorithm>
#include <climits>
#include <sstream>

namespace
{
constexpr Poco::Int64 kDefaultUpdatePeriodMs = 100;
// Shorter durations are seconds in the line protocol's command.
constexpr Poco::Int64 kLargestSecondsDuration = 999;
} // namespace

bool parseUploadStatsCommand(const Poco::StringTokenizer& words, bool secondsForm, UploadStatsRequest& request)
{
    Poco::Int64 duration = 0;
    if (words.count() < 3 || !Poco::NumberParser::tryParse64(words[1], duration))
        return false;
    Poco::Int64 period = 0;
    if (!Poco::NumberParser::tryParse64(words[2], period))
        period = kDefaultUpdatePeriodMs;
    int index = 0;
    if (words.count() >= 4 && (!Poco::NumberParser::tryParse(words[3], index) || index < 0))
        index = 0;
    // Example with secondsForm: "UPLOAD_STATS 10 50" gives 10000 ms and a negative duration gives
    // 0, while 1000 stays 1000 ms.
    if (secondsForm && duration <= kLargestSecondsDuration)
        duration = std::max<Poco::Int64>(duration, 0) * 1000;

    // fromMilliseconds saturates both values, so large or negative inputs cannot overflow the time
    // span.
    request.updatePeriod = UploadStatsRecorder::fromMilliseconds(period);
    request.testDuration = UploadStatsRecorder::fromMilliseconds(duration);
    request.index = index;
    return true;
}

Poco::SharedPtr<ClientSessionContext> prepareUploadStats(KavroServer& server, const std::string& guid,
                                                         const UploadStatsRequest& request)
{
    Poco::SharedPtr<ClientSessionContext> context = server.getClientSessionContext(guid);
    context->startUploadStatsCollection(request.updatePeriod, request.testDuration);
    return context;
}

bool streamUploadStats(KavroServer& server, const std::string& guid, const UploadStatsRequest& request,
                       const UploadStatsSink& sink)
{
    return streamUploadStats(*prepareUploadStats(server, guid, request), request, sink);
}

bool streamUploadStats(ClientSessionContext& context, const UploadStatsRequest& request, const UploadStatsSink& sink)
{
    // The empty statistics go first, so a failing sink ends the stream before any reading is
    // fetched.
    if (!sink(ClientSessionUploadStats::kEmptyStats, false))
        return false;
    for (int index = request.index;; ++index)
    {
        const Poco::SharedPtr<ClientSessionUploadStats> reading = context.getUploadStats(index);
        if (!reading)
            break;
        std::ostringstream text;
        text << *reading;
        if (!sink(text.str(), true))
            return false;
        // This ends the loop before ++index would overflow int.
        if (index == INT_MAX)
            break;
    }
    return true;
}
