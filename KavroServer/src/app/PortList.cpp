/*
 * Splits the list with Config::splitList, adds each valid port to the set, and reports every other
 * item without stopping.
 */
#include "app/PortList.h"

#include "app/Config.h"

#include <Poco/NumberParser.h>

void parsePortList(const std::string& text, std::set<unsigned>& ports,
                   const std::function<void(const PortListIssue&)>& onIssue)
{
    for (const auto& item : Config::splitList(text))
    {
        unsigned number = 0;
        // Non-numbers report 0 as their number; out-of-range items report the parsed value, and
        // repeated ports collapse in the set.
        if (!Poco::NumberParser::tryParseUnsigned(item, number))
            onIssue({PortListIssue::NotANumber, item, 0});
        else if (number == 0 || number > 65535)
            onIssue({PortListIssue::OutOfRange, item, number});
        else
            ports.insert(number);
    }
}
