#pragma once

#include <string>

// The text of the TLS library's most recent error on this thread, or
// "no error" when its queue is empty. The queue is left as it is.
std::string lastTlsErrorText();
