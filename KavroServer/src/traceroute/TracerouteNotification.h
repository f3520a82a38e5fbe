#pragma once

#include <Poco/Notification.h>
#include <Poco/SharedPtr.h>

#include <string>

class TracerouteRunner;

// One queued traceroute job; keeps its runner alive until the job has run.
class TracerouteNotification : public Poco::Notification
{
public:
    explicit TracerouteNotification(const Poco::SharedPtr<TracerouteRunner>& runner);
    ~TracerouteNotification() override;

    std::string name() const override;
    // Runs the job; Poco::NullPointerException without a runner.
    void run();
    const Poco::SharedPtr<TracerouteRunner>& runner() const { return m_runner; }

private:
    Poco::SharedPtr<TracerouteRunner> m_runner;
};
