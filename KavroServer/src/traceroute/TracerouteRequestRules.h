#pragma once

#include <cstddef>
#include <string>

// The checks a trace that a controller asks for (TRACEROUTE) must pass before it is
// queued. Traces back to a test client's own address do not go through them.
enum class TracerouteRefusal
{
    None,
    NotNumeric,       // a name: no lookup is made on a client's behalf
    NotPublic,        // loopback, private, link-local, documentation and other special ranges
    ConfigTooLarge,   // the CONFIG text is longer than kMaxCustomConfigBytes
};

const std::size_t kMaxCustomConfigBytes = 4096;

TracerouteRefusal checkRequestedTraceroute(const std::string& host, const std::string& customConfig,
                                           bool allowPrivateTargets);

// The CONFIG text a requested trace is queued with: the text itself when it is
// a JSON object, otherwise empty. A CONFIG that is no JSON object refuses
// nothing: the trace goes ahead without it.
std::string customConfigToQueue(const std::string& customConfig);

// True for an address in the public unicast space. Text that is not a numeric IPv4 or
// IPv6 address is not public.
bool isPublicAddress(const std::string& numericHost);

// Short reason text for the log.
const char* refusalText(TracerouteRefusal refusal);
