#pragma once

#include <string>
#include <utility>
#include <vector>

namespace MetricsTypes
{
// How the text of a kernel setting becomes a JSON value.
enum class SettingType
{
    Boolean = 0, // decimal integer, then not equal to 0
    Integer = 1, // decimal integer, signed 32-bit
    Float = 2,   // decimal number, 32-bit floating point
    String = 3,  // the text itself
    Vector = 4,  // split into named, typed fields
};
} // namespace MetricsTypes

// One kernel setting of the metrics document: its key, its type, the file
// that holds it and, for a vector setting, the name and type of each part
// and the characters that separate the parts.
struct SettingDefn
{
    using Fields = std::vector<std::pair<std::string, MetricsTypes::SettingType>>;

    SettingDefn(std::string name, MetricsTypes::SettingType type, std::string path);
    SettingDefn(std::string name, MetricsTypes::SettingType type, std::string path, Fields fields,
                std::string separators);
    SettingDefn(const SettingDefn&) = default;

    std::string name;
    MetricsTypes::SettingType type;
    std::string path;
    Fields fields;
    std::string separators;
};

// The kernel TCP settings reported under "network" / "tcp", in table order.
extern const std::vector<SettingDefn> TCP_SETTINGS;
