#pragma once

#include <sys/resource.h>

// Worker pool capacity from its setting: values below 1 mean the default of
// 30000; at least 2 threads are kept (the pool's own minimum).
int workerPoolCapacity(int configured);

// Worker thread stack size from its setting: values below 1 mean 102400 bytes.
int workerStackSize(int configured);

// Per-address connection limit: max(50, min(configured, capacity / 10)).
int maxConnectionsPerIp(int configured, int capacity);

// Listen backlog from its setting: values below 1 mean 4096. The kernel
// caps it at its own maximum (somaxconn).
int listenBacklog(int configured);

// The soft open-file limit to set: capacity + 1024 capped at the hard limit,
// never below the current soft limit.
rlim_t openFileTarget(int capacity, rlim_t soft, rlim_t hard);
