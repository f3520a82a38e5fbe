// Traceroute jobs on the dispatcher threads, the bounded queue of the traceroute start and
// the checks of a controller's TRACEROUTE request.
#include "app/KavroServer.h"
#include "traceroute/ResultBuilder.h"
#include "traceroute/TracerouteDispatcher.h"
#include "traceroute/TracerouteNotification.h"
#include "traceroute/TracerouteRequestRules.h"
#include "traceroute/TracerouteResultListener.h"
#include "traceroute/TracerouteRunner.h"

#include <Poco/Exception.h>
#include <Poco/NotificationQueue.h>
#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace
{
struct CountingListener : TracerouteResultListener
{
    // Atomic because the dispatcher threads deliver results concurrently.
    std::atomic<int> results{0};
    void acceptTracerouteResult(ResultBuilder&) override { ++results; }
};

class Dispatch : public ::testing::Test
{
protected:
    std::unique_ptr<KavroServer> server = std::make_unique<KavroServer>();
    Poco::NotificationQueue queue;
    CountingListener listener;
    // A pool named "dispatchTest" with at least 1 and at most 4 threads.
    Poco::ThreadPool pool{"dispatchTest", 1, 4};

    Poco::AutoPtr<TracerouteNotification> job(const std::string& host)
    {
        // Every runner reports to the shared listener, so its count is the number of finished
        // jobs.
        Poco::SharedPtr<TracerouteRunner> runner(new TracerouteRunner(host, "g", "ratesonde-client", "", listener));
        return new TracerouteNotification(runner);
    }

    bool waitFor(const std::function<bool()>& done)
    {
        // Polls up to 1000 times at 10 ms, about 10 seconds, then returns a final check so a late
        // success still counts.
        for (int i = 0; i < 1000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }
};
} // namespace

TEST_F(Dispatch, ThreadsRunQueuedJobsAndSurviveFailingOnes)
{
    // Four threads share one dispatcher and one queue.
    TracerouteDispatcher dispatcher(queue);
    for (int i = 0; i < 4; ++i)
        pool.start(dispatcher, "tracerouteDispatcher");
    // A job without a runner fails on its own; the thread goes on with the next one.
    queue.enqueueNotification(new TracerouteNotification(Poco::SharedPtr<TracerouteRunner>()));
    for (int i = 0; i < 6; ++i)
        queue.enqueueNotification(job("127.0.0.1"));
    // Only the six real jobs report; the runner-less one adds no result.
    EXPECT_TRUE(waitFor([&] { return listener.results == 6; }));
    EXPECT_TRUE(waitFor([&] { return dispatcher.activeCount() == 0; }));

    // A notification of another type ends the thread that takes it.
    queue.enqueueNotification(new Poco::Notification);
    // The thread that took the plain notification has ended, leaving three of the four in use.
    EXPECT_TRUE(waitFor([&] { return pool.used() == 3; }));

    dispatcher.stop();
    // Once stop is called, joinAll returns after the remaining threads end, and no pool thread
    // stays in use.
    pool.joinAll();
    EXPECT_EQ(pool.used(), 0);
}

TEST_F(Dispatch, StopDropsWaitingJobsAndEndsEveryThreadPromptly)
{
    TracerouteDispatcher dispatcher(queue);
    // Stopped before any thread starts, with 100 jobs queued after that.
    dispatcher.stop();
    for (int i = 0; i < 100; ++i)
        queue.enqueueNotification(job("127.0.0.1"));
    // Threads that take up a stopped dispatcher end at once.
    for (int i = 0; i < 4; ++i)
        pool.start(dispatcher, "tracerouteDispatcher");
    // Calling stop again once the threads are running must also be accepted.
    dispatcher.stop();
    const auto started = std::chrono::steady_clock::now();
    pool.joinAll();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // An empty queue shows the waiting jobs were dropped rather than left behind, and no result
    // shows none of them ran.
    EXPECT_EQ(queue.size(), 0);
    EXPECT_EQ(listener.results, 0);
}

TEST_F(Dispatch, TracerouteStartIsBoundedAndOncePerSession)
{
    // The bound is read during prepareTraceroutes. The key is removed right after so later tests
    // do not see it, while the bound stays in force for this server.
    config().setInt("KavroServer.traceroute.maxQueuedJobs", 2);
    server->prepareTraceroutes();
    config().remove("KavroServer.traceroute.maxQueuedJobs");

    int queued = -1;
    int executing = -1;
    // The first job is counted after it is queued, and none is reported as executing.
    EXPECT_TRUE(server->tracerouteInitiate("g1", "127.0.0.1", "ratesonde-client", "", &queued, &executing));
    EXPECT_EQ(queued, 1); // counted after the job was queued
    EXPECT_EQ(executing, 0);
    // One traceroute per session.
    EXPECT_FALSE(server->tracerouteInitiate("g1", "127.0.0.1", "ratesonde-client", "", nullptr, nullptr));
    // A second session fills the queue to its bound of 2.
    EXPECT_TRUE(server->tracerouteInitiate("g2", "127.0.0.1", "kavro-controller", "", &queued, nullptr));
    EXPECT_EQ(queued, 2);
    // Full: refused at once, and the session keeps no runner, so it may ask again later.
    EXPECT_FALSE(server->tracerouteInitiate("g3", "127.0.0.1", "ratesonde-client", "", &queued, nullptr));
    EXPECT_EQ(queued, 2);
    EXPECT_FALSE(server->getClientSessionContext("g3")->getTraceroute());
    EXPECT_TRUE(server->getClientSessionContext("g1")->getTraceroute());
    // Not for IPv6 or empty values.
    EXPECT_FALSE(server->tracerouteInitiate("g4", "2001:db8::1", "ratesonde-client", "", nullptr, nullptr));
    EXPECT_FALSE(server->tracerouteInitiate("g4", "", "ratesonde-client", "", nullptr, nullptr));
}

TEST(TracerouteRequest, ControllerTargetsAndConfig)
{
    struct Case
    {
        const char* host;
        const char* config;
        bool allowPrivate;
        TracerouteRefusal expected;
    };
    // {"a":"..."} adds 8 bytes around the x's. large is therefore kMaxCustomConfigBytes + 8 bytes,
    // over the bound, while largest is exactly kMaxCustomConfigBytes, as the last check confirms.
    const std::string large = "{\"a\":\"" + std::string(kMaxCustomConfigBytes, 'x') + "\"}";
    const std::string largest = "{\"a\":\"" + std::string(kMaxCustomConfigBytes - 8, 'x') + "\"}";
    // Plain text one byte over the bound, which is refused even though it is not JSON.
    const std::string largeText(kMaxCustomConfigBytes + 1, 'x');
    const Case cases[] = {
        {"8.8.4.4", "", false, TracerouteRefusal::None},
        {"2a00:1450:4001::1", "", false, TracerouteRefusal::None},
        {"example.com", "", true, TracerouteRefusal::NotNumeric},
        {"localhost", "", true, TracerouteRefusal::NotNumeric},
        {"127.1", "", true, TracerouteRefusal::NotNumeric},
        {"0x7f000001", "", true, TracerouteRefusal::NotNumeric},
        {"2130706433", "", true, TracerouteRefusal::NotNumeric},
        {"fe80::1%eth0", "", true, TracerouteRefusal::NotNumeric},
        {"8.8.4.4 ", "", false, TracerouteRefusal::NotNumeric},
        {"127.0.0.1", "", false, TracerouteRefusal::NotPublic},
        {"10.1.2.3", "", false, TracerouteRefusal::NotPublic},
        {"172.16.0.1", "", false, TracerouteRefusal::NotPublic},
        {"172.32.0.1", "", false, TracerouteRefusal::None},
        {"192.168.1.1", "", false, TracerouteRefusal::NotPublic},
        {"100.64.0.1", "", false, TracerouteRefusal::NotPublic},
        {"169.254.1.1", "", false, TracerouteRefusal::NotPublic},
        {"0.0.0.0", "", false, TracerouteRefusal::NotPublic},
        {"192.0.2.1", "", false, TracerouteRefusal::NotPublic},
        {"198.51.100.18", "", false, TracerouteRefusal::NotPublic},
        {"203.0.113.5", "", false, TracerouteRefusal::NotPublic},
        {"198.18.0.1", "", false, TracerouteRefusal::NotPublic},
        {"224.0.0.1", "", false, TracerouteRefusal::NotPublic},
        {"240.0.0.1", "", false, TracerouteRefusal::NotPublic},
        {"255.255.255.255", "", false, TracerouteRefusal::NotPublic},
        {"::1", "", false, TracerouteRefusal::NotPublic},
        {"::", "", false, TracerouteRefusal::NotPublic},
        {"fe80::1", "", false, TracerouteRefusal::NotPublic},
        {"fd00::1", "", false, TracerouteRefusal::NotPublic},
        {"ff02::1", "", false, TracerouteRefusal::NotPublic},
        {"2001:db8::1", "", false, TracerouteRefusal::NotPublic},
        {"::ffff:10.0.0.1", "", false, TracerouteRefusal::NotPublic},
        {"2002:0a00:0001::1", "", false, TracerouteRefusal::NotPublic},
        {"198.51.100.18", "", true, TracerouteRefusal::None},
        {"127.0.0.1", "", true, TracerouteRefusal::None},
        {"8.8.4.4", "{\"region\":\"north\"}", false, TracerouteRefusal::None},
        {"8.8.4.4", largest.c_str(), false, TracerouteRefusal::None},
        {"8.8.4.4", large.c_str(), false, TracerouteRefusal::ConfigTooLarge},
        // A CONFIG that is no JSON object refuses nothing (customConfigToQueue drops it).
        {"8.8.4.4", "[1,2]", false, TracerouteRefusal::None},
        {"8.8.4.4", "\"text\"", false, TracerouteRefusal::None},
        {"8.8.4.4", "{\"a\":", false, TracerouteRefusal::None},
        {"8.8.4.4", "region=north", false, TracerouteRefusal::None},
        // The size bound holds whatever the text is.
        {"8.8.4.4", largeText.c_str(), false, TracerouteRefusal::ConfigTooLarge},
        // The address is judged before the CONFIG.
        {"10.1.2.3", "[1,2]", false, TracerouteRefusal::NotPublic},
    };
    for (const auto& c : cases)
    {
        // On failure, prints the host, the first 40 characters of the CONFIG and the allowPrivate
        // flag.
        EXPECT_EQ(checkRequestedTraceroute(c.host, c.config, c.allowPrivate), c.expected)
            << c.host << " [" << std::string(c.config).substr(0, 40) << "] private=" << c.allowPrivate;
    }
    // Confirms that the 8-byte wrapper brings largest exactly to the bound.
    EXPECT_EQ(largest.size(), kMaxCustomConfigBytes);
}
