// Runs several transfer streams on their own threads over one common time
// window and adds up what they moved.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kavro_load
{
using Clock = std::chrono::steady_clock;

class Stream
{
public:
    virtual ~Stream() = default;
    // Connects and does any greeting; runs before the window opens.
    virtual void prepare() = 0;
    // Transfers until the deadline; returns the payload bytes moved before it.
    virtual int64_t transfer(Clock::time_point deadline) = 0;
};

struct StreamTotals
{
    int64_t bytes = 0;
    // The least and the most one stream moved (streams without errors).
    int64_t minStreamBytes = 0;
    int64_t maxStreamBytes = 0;
    // The tenth percentile and the median of the streams' bytes.
    int64_t p10StreamBytes = 0;
    int64_t medianStreamBytes = 0;
    double seconds = 0;
    std::vector<std::string> errors;
    double bitsPerSecond() const { return seconds > 0 ? static_cast<double>(bytes) * 8.0 / seconds : 0.0; }
};

// Totals of streams that moved bytes[i] each (errors[i] empty when stream i
// had none) over a window of the given length.
StreamTotals summarise(const std::vector<int64_t>& bytes, const std::vector<std::string>& errors, double seconds);

StreamTotals runStreams(const std::vector<std::unique_ptr<Stream>>& streams, double seconds);

class Report;

// Prints the JSON line of one transfer case, with the fields `more` adds at
// its end; the exit code is 0 without errors.
int reportTransfer(const std::string& caseName, const std::string& countKey, int count, const StreamTotals& totals,
                   const std::function<void(Report&)>& more = nullptr);
} // namespace kavro_load
