#pragma once

#include "traceroute/TracerouteResultListener.h"

#include <Poco/URI.h>

#include <string>

// Posts finished traceroute result envelopes to the results service: plain HTTP when the
// endpoint's scheme is "http", HTTPS otherwise. Keeps no mutable state, so every
// dispatcher thread may upload at once. A failed upload is logged and dropped.
class ResultUploader : public TracerouteResultListener
{
public:
    // Throws Poco::SyntaxException when the text is not a URI.
    explicit ResultUploader(const std::string& url);

    void acceptTracerouteResult(ResultBuilder& builder) override;
    Poco::URI getEndpointUri() const { return m_endpointUri; }

    void doUpload(const std::string& payload, const std::string& checksum);

private:
    Poco::URI m_endpointUri;
};
