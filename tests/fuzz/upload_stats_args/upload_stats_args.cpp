// The arguments of an upload-statistics request in both of its forms: the
// command "UPLOAD_STATS <duration> <period> [<index>]" of the line and
// WebSocket front ends, and the three query values of the HTTP endpoint
// (the input's first three LF-separated pieces). Whatever a client sends,
// the request is within the bounds the recorder accepts.
#include "http/UploadStatsStream.h"
#include "session/UploadStatsRecorder.h"
#include "session/UploadStatsSeries.h"

#include <Poco/StringTokenizer.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace
{
void check(const UploadStatsRequest& request)
{
    const Poco::Timespan longest(UploadStatsRecorder::MAX_TEST_DURATION_MS * 1000);
    if (request.index < 0 || request.updatePeriod < 0 || request.testDuration < 0 ||
        request.updatePeriod > longest || request.testDuration > longest)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    const Poco::StringTokenizer words(text, " ");
    for (const bool secondsForm : {true, false})
    {
        UploadStatsRequest request;
        if (parseUploadStatsCommand(words, secondsForm, request))
            check(request);
    }

    std::string values[3];
    std::size_t start = 0;
    for (std::string& value : values)
    {
        if (start > text.size())
            break;
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        value = text.substr(start, end - start);
        start = end + 1;
    }
    check(parseUploadStatsRequest(values[0], values[1], values[2]));
    return 0;
}
