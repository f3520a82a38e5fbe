#pragma once
// PLACEHOLDER until the admission work lands.
#include <chrono>

class ConnectionTracker
{
public:
    void setMaxConnectionDuration(std::chrono::seconds) {}
    bool start() { return true; }
    void stop() {}
};
