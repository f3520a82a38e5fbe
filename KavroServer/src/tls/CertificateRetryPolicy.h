#pragma once

namespace Poco
{
namespace Util
{
class AbstractConfiguration;
}
} // namespace Poco

// The growing delay between failed certificate requests.
struct CertificateRetryPolicy
{
    static constexpr int kMinSeconds = 300;
    static constexpr int kMaxSecondsLimit = 86400;

    int firstSeconds = 300;   // "KavroServer.ssl.letsEncryptRetrySeconds"
    double scaling = 2.0;     // "KavroServer.ssl.letsEncryptRetryScaling"
    int maxSeconds = 3600;    // "KavroServer.ssl.letsEncryptMaxRetrySeconds"

    // The settings as configured now (unparsable values give the defaults,
    // a scaling that is not a number gives 1.0).
    static CertificateRetryPolicy fromConfig(const Poco::Util::AbstractConfiguration& config);

    // The scaling clamped to 1.0 .. 10.0; not a number gives 1.0.
    static double clampScaling(double scaling);
    // The maximum clamped to 300 .. 86400.
    static int clampMax(int maxSeconds);

    // The delay after a failure, given the previous delay (0: none yet):
    // the first delay, else the scaled previous one rounded, then capped at
    // the clamped maximum and raised to at least 300 seconds.
    int next(int previousSeconds) const;
};
