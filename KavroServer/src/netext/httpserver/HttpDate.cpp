/*
 * Reformats only when the second changes or nothing is cached yet; the returned reference stays
 * the thread's own until its next call.
 */
#include "netext/httpserver/HttpDate.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>

const std::string& httpDate(const Poco::Timestamp& moment)
{
    thread_local std::time_t second = -1;
    thread_local std::string text;
    const std::time_t now = moment.epochTime();
    if (now != second || text.empty())
    {
        text = Poco::DateTimeFormatter::format(moment, Poco::DateTimeFormat::HTTP_FORMAT);
        second = now;
    }
    return text;
}
