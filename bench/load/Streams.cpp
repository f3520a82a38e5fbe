/*
 * Runs a set of streams against one shared time window and turns their results into a report.
 * runStreams starts one thread per stream. Each thread prepares, counts itself ready under a mutex
 * and waits on a condition variable. Once every thread is ready, the main thread sets one deadline
 * and releases them all, and each thread then transfers until that deadline. Each thread writes
 * its byte count or error only into its own slot. summarise folds those slots into StreamTotals,
 * and reportTransfer prints them as one report and yields the exit code.
 */
#include "Streams.h"

#include "Report.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace kavro_load
{
StreamTotals runStreams(const std::vector<std::unique_ptr<Stream>>& streams, double seconds)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t ready = 0;
    bool go = false;
    Clock::time_point deadline;
    std::vector<int64_t> bytes(streams.size(), 0);
    std::vector<std::string> errors(streams.size());

    std::vector<std::thread> threads;
    threads.reserve(streams.size());
    for (std::size_t i = 0; i < streams.size(); ++i)
    {
        // The lambda captures by reference, but thread i touches only bytes[i] and errors[i]. Both
        // vectors are sized before any thread starts and are never resized, so those writes need
        // no lock.
        threads.emplace_back([&, i] {
            bool prepared = false;
            try
            {
                streams[i]->prepare();
                prepared = true;
            }
            catch (const std::exception& e)
            {
                errors[i] = std::string("prepare: ") + e.what();
            }
            // A thread whose prepare() failed still counts itself ready and waits for go. If it
            // returned early, ready would never reach streams.size() and the main thread would
            // wait forever.
            Clock::time_point until;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++ready;
                changed.notify_all();
                changed.wait(lock, [&] { return go; });
                until = deadline;
            }
            if (!prepared)
                return;
            try
            {
                bytes[i] = streams[i]->transfer(until);
            }
            catch (const std::exception& e)
            {
                errors[i] = e.what();
            }
        });
    }

    Clock::time_point start;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The window opens only after every stream has prepared, so connecting and greeting never
        // eat into the measured time.
        changed.wait(lock, [&] { return ready == streams.size(); });
        start = Clock::now();
        // For example, seconds = 2.5 puts the deadline 2.5 s of steady_clock time after start, and
        // every stream shares that one deadline.
        deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        go = true;
        changed.notify_all();
    }
    for (auto& thread : threads)
        thread.join();

    // The reported length is the planned window, deadline minus start, not the time until the last
    // thread joined.
    return summarise(bytes, errors, std::chrono::duration<double>(deadline - start).count());
}

StreamTotals summarise(const std::vector<int64_t>& bytes, const std::vector<std::string>& errors, double seconds)
{
    StreamTotals totals;
    totals.seconds = seconds;
    // Only streams without errors go into moved, but the bytes of failed streams still count
    // toward totals.bytes.
    std::vector<int64_t> moved;
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        totals.bytes += bytes[i];
        if (!errors[i].empty())
            totals.errors.push_back("stream " + std::to_string(i) + ": " + errors[i]);
        else
            moved.push_back(bytes[i]);
    }
    // If every stream failed, moved is empty and min, max, p10 and median all stay 0.
    if (!moved.empty())
    {
        std::sort(moved.begin(), moved.end());
        totals.minStreamBytes = moved.front();
        totals.maxStreamBytes = moved.back();
        // These are indices into the sorted counts. With 25 streams, p10 is moved[2] and the
        // median is moved[12]. With an even count such as 4, the median is the upper middle value,
        // moved[2].
        totals.p10StreamBytes = moved[moved.size() / 10];
        totals.medianStreamBytes = moved[moved.size() / 2];
    }
    return totals;
}

int reportTransfer(const std::string& caseName, const std::string& countKey, int count, const StreamTotals& totals,
                   const std::function<void(Report&)>& more)
{
    Report report;
    report.add("case", caseName);
    report.add(countKey, static_cast<int64_t>(count));
    report.add("bytes", totals.bytes);
    report.add("seconds", totals.seconds);
    report.add("bits_per_second", totals.bitsPerSecond());
    report.add("min_stream_bytes", totals.minStreamBytes);
    report.add("max_stream_bytes", totals.maxStreamBytes);
    report.add("p10_stream_bytes", totals.p10StreamBytes);
    report.add("median_stream_bytes", totals.medianStreamBytes);
    // The ratio is left out when the smallest stream moved nothing, which avoids dividing by zero.
    if (totals.minStreamBytes > 0)
        report.add("max_min_ratio", static_cast<double>(totals.maxStreamBytes) / static_cast<double>(totals.minStreamBytes));
    report.add("errors", static_cast<int64_t>(totals.errors.size()));
    if (!totals.errors.empty())
        report.add("error", totals.errors.front());
    // Extra fields from more are added after the standard ones and before printing.
    if (more)
        more(report);
    report.print();
    return totals.errors.empty() ? 0 : 1;
}
} // namespace kavro_load
