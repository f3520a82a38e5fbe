#pragma once

// Receives finished traceroute result envelopes.
class TracerouteResultListener
{
public:
    virtual ~TracerouteResultListener() = default;
};
