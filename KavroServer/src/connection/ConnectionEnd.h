#pragma once

#include <functional>

// Runs the part of a connection that talks to its peer. A network or
// framework error ends it and is logged at debug level as a disconnect;
// other exceptions pass.
void endOnDisconnect(const std::function<void()>& body);
