#pragma once

#include "metrics/MetricsTypes.h"

#include <Poco/JSON/Object.h>

#include <boost/shared_ptr.hpp>

#include <string>
#include <vector>

// Readers of the kernel's text files for the metrics document. Each parser
// takes the file's text and adds what it finds to an object; what is missing
// or does not convert is left out, silently.
namespace KernelText
{
// The whole content of the file; null when it cannot be opened or reading
// fails before its end. An empty file gives an empty text.
boost::shared_ptr<std::string> slurp(const std::string& path);

// Splits at every character of separators; adjacent separators give empty
// parts, so n separators always give n + 1 parts.
std::vector<std::string> split(const std::string& text, const std::string& separators);

// "/proc/cpuinfo": "cpuModelName" from the last "model name" line.
void parseCpuinfo(const std::string& text, Poco::JSON::Object& system);
// "/proc/loadavg": "loadAverage10Mins" (the third field, as text),
// "runningProcesses" and "totalProcesses" (the fourth, "running/total").
void parseLoadAvg(const std::string& text, Poco::JSON::Object& system);
// "/proc/self/status": "fdSize" and "numThreads".
void parseSelfStatus(const std::string& text, Poco::JSON::Object& process);
// "/proc/self/statm": "vmSize" and "vmRss", in pages.
void parseSelfStatm(const std::string& text, Poco::JSON::Object& process);

// A multi-value setting: part i converted by the type of field i, for as
// many parts as there are fields. Raises boost::bad_lexical_cast when a part
// does not convert.
Poco::JSON::Object::Ptr parseStringAsVector(const std::string& text, const SettingDefn::Fields& fields,
                                            const std::string& separators);

// One member per row whose file can be read and whose text converts.
Poco::JSON::Object::Ptr readSettings(const std::vector<SettingDefn>& table);
} // namespace KernelText
