#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

class UploadStatsRecorder;

// The one thread that takes the readings of every running upload-statistics
// series, each at its own instant. Series never occupy connection workers,
// and a series whose session is gone costs nothing but its queue entry until
// its next instant.
class UploadStatsSampler
{
public:
    using Clock = std::chrono::steady_clock;

    UploadStatsSampler() = default;
    ~UploadStatsSampler();

    UploadStatsSampler(const UploadStatsSampler&) = delete;
    UploadStatsSampler& operator=(const UploadStatsSampler&) = delete;

    // Queues the recorder's next reading at due; the thread starts with the
    // first series. False once stopped or when no thread can be made.
    bool schedule(std::shared_ptr<UploadStatsRecorder> recorder, Clock::time_point due);

    // Ends the thread and drops every queued series; later schedules fail.
    void stop();

    std::size_t queued() const;

private:
    struct Entry
    {
        Clock::time_point due;
        std::shared_ptr<UploadStatsRecorder> recorder;
        bool operator>(const Entry& other) const { return due > other.due; }
    };

    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> m_queue;
    std::thread m_thread;
    bool m_stopped = false;
};
