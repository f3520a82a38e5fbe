#pragma once

class ResultBuilder;

// Receives finished traceroute result envelopes, payload and checksum already made.
class TracerouteResultListener
{
public:
    virtual ~TracerouteResultListener() = default;
    virtual void acceptTracerouteResult(ResultBuilder& builder) = 0;
};
