#pragma once
// PLACEHOLDER until the admission work lands: admits everything, counts nothing.
#include <string>

class IpStatsManager
{
public:
    void setGcInterval(int) {}
    void setGcMaxIdleTime(int) {}
    void setTimeBucketSize(int) {}
    void setMetricsTopIpCount(int) {}
    void setMaxConcurrentPerIp(int) {}
    int getBlocked() const { return 0; }
    bool shouldAllowConnection(const std::string&) { return true; }
    void addActiveConnection(const std::string&) {}
    void start() {}
    void stop() {}
};
