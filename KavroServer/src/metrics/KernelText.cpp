/*
 * Turns the text of kernel files into JSON members. slurp reads a whole file, split cuts text at
 * separator characters, and each parser picks its lines or fields and sets converted members on
 * the caller's object. Conversions go through boost::lexical_cast, so a field that is not a clean
 * decimal raises bad_lexical_cast; the parsers catch it and keep the members set before it.
 * readSettings works through a table of SettingDefn rows: it reads each file, trims it and
 * converts it by the row's type, handing vector rows to parseStringAsVector.
 */
#include "metrics/KernelText.h"

#include <Poco/String.h>

#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

using MetricsTypes::SettingType;

namespace KernelText
{
namespace
{
// lexical_cast takes the whole text as the number, so surrounding whitespace, an empty text or a
// value outside int32_t raises bad_lexical_cast.
int32_t toInt(const std::string& text)
{
    return boost::lexical_cast<int32_t>(text);
}

// Sets name to the text converted by type; a vector type adds nothing.
void setConverted(Poco::JSON::Object& object, const std::string& name, SettingType type, const std::string& text)
{
    // Any conversion below may throw before name is set, and the exception passes to the caller.
    switch (type)
    {
    case SettingType::Boolean:
        // "1" gives true and "0" gives false; text that is not an integer, such as "yes", throws.
        object.set(name, toInt(text) != 0);
        break;
    case SettingType::Integer:
        object.set(name, toInt(text));
        break;
    case SettingType::Float:
        object.set(name, boost::lexical_cast<float>(text));
        break;
    case SettingType::String:
        object.set(name, text);
        break;
    // Vector rows are built by parseStringAsVector, so nothing is set here.
    case SettingType::Vector:
        break;
    }
}
} // namespace

boost::shared_ptr<std::string> slurp(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return nullptr;
    std::ostringstream content;
    // Copies the whole stream buffer into memory in one step.
    content << file.rdbuf();
    // An empty file sets failbit on the copy; only a read error counts.
    if (file.bad())
        return nullptr;
    // The shared pointer lets null mean "no file", which stays distinct from empty content.
    return boost::make_shared<std::string>(content.str());
}

// For example, "a\t\tb" split at "\t" gives "a", "" and "b"; an empty text gives one empty part.
std::vector<std::string> split(const std::string& text, const std::string& separators)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t end = text.find_first_of(separators, start);
        // When no separator is left, end is npos and substr takes the rest of the text.
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

void parseCpuinfo(const std::string& text, Poco::JSON::Object& system)
{
    for (const std::string& line : split(text, "\n"))
    {
        if (line.empty())
            continue;
        const std::vector<std::string> parts = split(line, ":");
        // A value that itself holds a colon splits into three parts and is skipped.
        if (parts.size() == 2 && Poco::trim(parts[0]) == "model name")
            system.set("cpuModelName", Poco::trim(parts[1]));
    }
}

// The text is like "0.52 0.58 0.59 2/1234 5678\n", with five space-separated fields; the trailing
// newline stays in the fifth field, which is not used.
void parseLoadAvg(const std::string& text, Poco::JSON::Object& system)
{
    const std::vector<std::string> fields = split(text, " ");
    // Any other field count, for example from doubled spaces, leaves out all three members.
    if (fields.size() != 5)
        return;
    system.set("loadAverage10Mins", fields[2]);
    // "2/1234" gives runningProcesses 2 and totalProcesses 1234.
    const std::vector<std::string> processes = split(fields[3], "/");
    if (processes.size() != 2)
        return;
    try
    {
        system.set("runningProcesses", toInt(processes[0]));
        system.set("totalProcesses", toInt(processes[1]));
    }
    catch (const boost::bad_lexical_cast&)
    {
        // The members set so far stay.
    }
}

void parseSelfStatus(const std::string& text, Poco::JSON::Object& process)
{
    for (const std::string& line : split(text, "\n"))
    {
        // A line such as "Threads:\t7" gives "Threads" and "\t7", which is stored as numThreads 7.
        // Names are compared untrimmed and must match exactly.
        const std::vector<std::string> parts = split(line, ":");
        if (parts.size() != 2)
            continue;
        const char* name = parts[0] == "FDSize" ? "fdSize" : parts[0] == "Threads" ? "numThreads" : nullptr;
        if (!name)
            continue;
        try
        {
            process.set(name, toInt(Poco::trim(parts[1])));
        }
        catch (const boost::bad_lexical_cast&)
        {
            // This line only.
        }
    }
}

void parseSelfStatm(const std::string& text, Poco::JSON::Object& process)
{
    const std::vector<std::string> fields = split(text, " ");
    if (fields.size() < 2)
        return;
    try
    {
        // A count beyond int32_t throws here and also leaves vmRss out.
        process.set("vmSize", toInt(fields[0]));
        process.set("vmRss", toInt(fields[1]));
    }
    catch (const boost::bad_lexical_cast&)
    {
        // The members set so far stay.
    }
}

Poco::JSON::Object::Ptr parseStringAsVector(const std::string& text, const SettingDefn::Fields& fields,
                                            const std::string& separators)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    const std::vector<std::string> parts = split(text, separators);
    // Parts beyond the fields and fields beyond the parts are ignored. With kMinDefaultMax,
    // "4096\t131072\t6291456" gives {"min":4096,"default":131072,"max":6291456}.
    for (std::size_t i = 0; i < fields.size() && i < parts.size(); ++i)
        setConverted(*object, fields[i].first, fields[i].second, parts[i]);
    return object;
}

Poco::JSON::Object::Ptr readSettings(const std::vector<SettingDefn>& table)
{
    Poco::JSON::Object::Ptr settings = new Poco::JSON::Object;
    for (const SettingDefn& row : table)
    {
        const boost::shared_ptr<std::string> content = slurp(row.path);
        if (!content)
            continue;
        // Trimming removes the kernel's trailing newline, so "1\n" converts.
        const std::string text = Poco::trim(*content);
        // The vector object is set only after parseStringAsVector returns, so one bad part drops
        // the whole member and leaves nothing partial.
        try
        {
            if (row.type == SettingType::Vector)
                settings->set(row.name, parseStringAsVector(text, row.fields, row.separators));
            else
                setConverted(*settings, row.name, row.type, text);
        }
        catch (const boost::bad_lexical_cast&)
        {
            // The whole setting is left out.
        }
    }
    return settings;
}
} // namespace KernelText
