#pragma once

#include "traceroute/TracerouteResultListener.h"

#include <string>

// Uploads finished traceroute results to the results service. Not part of
// this build yet: nothing is ever handed to it.
class ResultUploader : public TracerouteResultListener
{
public:
    explicit ResultUploader(const std::string& endpointUrl) : m_endpointUrl(endpointUrl) {}
    const std::string& endpointUrl() const { return m_endpointUrl; }

private:
    std::string m_endpointUrl;
};
