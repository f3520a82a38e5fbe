/*
 * Pauses the calling thread only when KAVRO_TEST_PAUSE names this exact point and a positive
 * millisecond count; otherwise it returns at once and logs nothing.
 */
#include "update/TestSeam.h"

#include "app/KavroServer.h"

#include <Poco/NumberParser.h>
#include <Poco/Thread.h>

#include <cstdlib>
#include <string>

void TestSeam::pause(const char* point)
{
    const char* setting = std::getenv("KAVRO_TEST_PAUSE");
    if (!setting)
        return;
    const std::string text(setting);
    // The last colon splits the setting, so a point name may itself hold colons: "a:b:500" names
    // point "a:b" and pauses 500 ms.
    const std::string::size_type colon = text.rfind(':');
    int ms = 0;
    // A setting for another point, without a colon, or with a count that is not a number or is
    // zero or negative, does nothing.
    if (colon == std::string::npos || text.compare(0, colon, point) != 0 ||
        !Poco::NumberParser::tryParse(text.substr(colon + 1), ms) || ms <= 0)
        return;
    poco_information_f2(logger(), "Test pause at %s for %d ms", std::string(point), ms);
    Poco::Thread::sleep(ms);
}
