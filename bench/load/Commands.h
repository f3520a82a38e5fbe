// The load client's commands; each prints one JSON result line and returns
// the process exit code.
#pragma once

#include "Options.h"

namespace kavro_load
{
int runLineDownload(const Options& options);
int runLineUpload(const Options& options);
int runHttpDownload(const Options& options);
int runHttpUpload(const Options& options);
int runPacedDownloads(const Options& options);
int runPing(const Options& options);
int runEchoServer(const Options& options);
int runIdle(const Options& options);
int runBurstPing(const Options& options);
int runFreshProbes(const Options& options);
int runHandshakes(const Options& options);
int runUdpLoss(const Options& options);
} // namespace kavro_load
