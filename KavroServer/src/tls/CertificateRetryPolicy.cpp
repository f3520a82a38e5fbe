/*
 * Reads the certificate retry settings from configuration, falling back to a default for each
 * value whose read throws, and computes each next delay from the previous one.
 */
#include "tls/CertificateRetryPolicy.h"

#include <Poco/Exception.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <algorithm>
#include <cmath>

namespace
{
// Any framework exception from read, such as one from an unparsable value, yields fallback
// instead.
template <typename T, typename Read>
T readOr(T fallback, Read read)
{
    try
    {
        return read();
    }
    catch (const Poco::Exception&)
    {
        return fallback;
    }
}
} // namespace

CertificateRetryPolicy CertificateRetryPolicy::fromConfig(const Poco::Util::AbstractConfiguration& config)
{
    CertificateRetryPolicy policy;
    policy.firstSeconds = readOr(policy.firstSeconds,
                                 [&] { return config.getInt("KavroServer.ssl.letsEncryptRetrySeconds", 300); });
    // A scaling that cannot be read as a number counts as 1.0.
    policy.scaling =
        readOr(1.0, [&] { return config.getDouble("KavroServer.ssl.letsEncryptRetryScaling", 2.0); });
    policy.maxSeconds = readOr(policy.maxSeconds,
                               [&] { return config.getInt("KavroServer.ssl.letsEncryptMaxRetrySeconds", 3600); });
    return policy;
}

double CertificateRetryPolicy::clampScaling(double scaling)
{
    // NaN fails every comparison, so it is tested explicitly.
    if (std::isnan(scaling) || scaling < 1.0)
        return 1.0;
    return std::min(scaling, 10.0);
}

int CertificateRetryPolicy::clampMax(int maxSeconds)
{
    return std::max(kMinSeconds, std::min(maxSeconds, kMaxSecondsLimit));
}

// Example with the defaults 300 s, 2.0 and 3600 s: 0 gives 300, then 600, 1200 and 2400, and 2400
// gives 4800, which is capped to 3600.
int CertificateRetryPolicy::next(int previousSeconds) const
{
    int retry = firstSeconds;
    if (previousSeconds != 0)
    {
        // The previous delay is at most a day and the scaling at most 10.
        const double scaled = clampScaling(scaling) * previousSeconds + 0.5;
        // Capping the double before the cast keeps the int conversion within range.
        retry = static_cast<int>(std::min(scaled, static_cast<double>(kMaxSecondsLimit) * 10.0));
    }
    retry = std::min(retry, clampMax(maxSeconds));
    return std::max(retry, kMinSeconds);
}
