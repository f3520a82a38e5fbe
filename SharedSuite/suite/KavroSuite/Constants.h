/*
 * Compile-time constants used across the suite: capability names, the one-letter keys and the
 * value of the upload-statistics record, client test defaults and latency error codes.
 */
#pragma once

#include <cstdint>

namespace Kavro {

namespace Capabilities {
// As inline constexpr variables, each constant has one definition shared by every translation unit
// that includes this header, and the char arrays are null-terminated, so they can be passed
// directly as C strings.
inline constexpr char kServerHostAuth[] = "SERVER_HOST_AUTH";
inline constexpr char kUploadStats[] = "UPLOAD_STATS";
}  // namespace Capabilities

// Keys and values of the upload-statistics record.
namespace SessionStats {
// The keys are single letters and must stay distinct from one another, or two fields of one record
// would collide under the same key.
inline constexpr char kBytesTransferredKey[] = "b";
inline constexpr char kElapsedTimeKey[] = "e";
inline constexpr char kIndexKey[] = "i";
inline constexpr char kTypeKey[] = "t";
inline constexpr char kUploadStatsValue[] = "u";
}  // namespace SessionStats

// Test defaults of the client applications; the server does not read them.
namespace Config {
// Each default has a fixed-width type, and a changed value must still fit it; kMaxConnections and
// kThreadCount are uint8_t, so neither can exceed 255.
inline constexpr uint8_t kMaxConnections = 22;
inline constexpr uint64_t kScalingFactor = 100000;
inline constexpr bool kIsScalingEnabled = false;
inline constexpr uint16_t kStopCount = 9;
inline constexpr uint16_t kStopDelta = 420;
inline constexpr uint16_t kSlowEmaPeriod = 26;
inline constexpr uint16_t kFastEmaPeriod = 12;
inline constexpr bool kIsAverageUsedForStop = false;
inline constexpr bool kIsStableStopLoggingEnabled = false;
inline constexpr bool kIsStableStopReportEnabled = false;
inline constexpr bool kIsStableStopEnabled = false;
inline constexpr uint64_t kUploadMaxBytesPerConnection = 0;
inline constexpr uint64_t kDownloadMaxBytesPerConnection = 0;
inline constexpr uint64_t kPacketSizeBytes = 32000000;
inline constexpr uint32_t kLatencyTestCount = 5;
// These buffer sizes are signed so that they can hold -1, unlike the unsigned byte limits and
// counts around them.
inline constexpr int32_t kTcpUploadBufferSizeBytes = -1;
inline constexpr int32_t kTcpDownloadBufferSizeBytes = -1;
inline constexpr uint8_t kThreadCount = 1;
inline constexpr uint16_t kTestDurationSeconds = 15;
inline constexpr bool kIsSimpleProgressEnabled = true;
inline constexpr bool kIsIPv6Enabled = true;
inline constexpr bool kIsSuperSpeedEnabled = true;
inline constexpr bool kIsUploadFirst = false;
inline constexpr int32_t kDefaultRcvBufferSize = -1;
inline constexpr int32_t kDefaultSndBufferSize = -1;
inline constexpr uint64_t kDefaultMinThroughputUpdateFrequency = 100;
inline constexpr uint8_t kDefaultResolveEndpointMaxConnectCount = 3;
inline constexpr uint64_t kDefaultPacketLossDelay = 50000;
inline constexpr uint16_t kDefaultPacketLossDuration = 4;
inline constexpr uint64_t kDefaultPacketLossPings = 500;
inline constexpr uint64_t kDefaultLatencyPings = 5;
inline constexpr uint8_t kDefaultNetworkTimeout = 3;
}  // namespace Config

// Latency error codes of the client applications; the server does not read them.
namespace Latency {
namespace Error {
inline constexpr int32_t kPermanent = 123456789;
inline constexpr int32_t kTemporary = 1;
}  // namespace Error
}  // namespace Latency

}  // namespace Kavro
