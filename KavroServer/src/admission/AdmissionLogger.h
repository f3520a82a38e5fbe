#pragma once

#include <Poco/Logger.h>

// The logger of the admission and tracking classes: the application logger
// of the running server, or a logger of its own where no application runs
// (the classes are also used on their own, e.g. by tests).
Poco::Logger& admissionLogger();
