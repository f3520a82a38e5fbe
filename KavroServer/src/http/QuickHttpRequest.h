#pragma once

#include <cstddef>

// True when data holds exactly one complete HTTP request head, without a
// body, for an endpoint whose answer is short and computed at once (ping,
// hello, server id, capabilities, client address, uptime, latency file,
// index page). Such a request can be answered on a keep-alive loop thread
// without ever waiting; every other request, a head that has not fully
// arrived, or a second request behind the first go to a worker thread, and
// so does a head with a line that does not end with CR LF or begins with a
// blank (see HeadLines) or with any field that could announce a body: a
// request answered here never has one.
bool isQuickHttpRequest(const char* data, std::size_t length);
