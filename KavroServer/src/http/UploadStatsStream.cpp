#include "http/UploadStatsStream.h"

#include "session/ClientSessionContext.h"
#include "session/UploadStatsRecorder.h"

#include <Poco/NumberParser.h>

namespace
{
constexpr Poco::Int64 kDefaultUpdatePeriodMs = 100;
constexpr Poco::Int64 kDefaultTestDurationMs = 15000;
} // namespace

UploadStatsRequest parseUploadStatsRequest(const std::string& updatePeriod, const std::string& testDuration,
                                           const std::string& index)
{
    Poco::Int64 periodMs = 0;
    if (!Poco::NumberParser::tryParse64(updatePeriod, periodMs, ','))
        periodMs = kDefaultUpdatePeriodMs;
    Poco::Int64 durationMs = 0;
    if (!Poco::NumberParser::tryParse64(testDuration, durationMs, ','))
        durationMs = kDefaultTestDurationMs;

    // Saturated here so that no value overflows; the session's recorder then
    // applies the period floor and the cap on readings of every series.
    UploadStatsRequest request;
    request.updatePeriod = UploadStatsRecorder::fromMilliseconds(periodMs);
    request.testDuration = UploadStatsRecorder::fromMilliseconds(durationMs);
    int first = 0;
    if (!index.empty() && Poco::NumberParser::tryParse(index, first, ',') && first > 0)
        request.index = first;
    return request;
}

bool writeUploadStats(KavroServer& server, const std::string& guid, const UploadStatsRequest& request,
                      const std::function<std::ostream&()>& open)
{
    Poco::SharedPtr<ClientSessionContext> context = prepareUploadStats(server, guid, request);
    std::ostream& out = open();
    // The response stream reports a failed send only through its state.
    return streamUploadStats(*context, request, [&out](const std::string& text, bool) {
        out << text;
        out.flush();
        return out.good();
    });
}
