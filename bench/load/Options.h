// Command-line options of the load client: "--name value" pairs and bare
// "--flag" switches after the command word.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace kavro_load
{
class Options
{
public:
    Options(int argc, char** argv, int first);

    bool has(const std::string& name) const;
    std::string text(const std::string& name, const std::string& fallback) const;
    int64_t integer(const std::string& name, int64_t fallback) const;
    double number(const std::string& name, double fallback) const;
    // A TCP or UDP port, 0 when absent; throws when outside 0..65535.
    uint16_t port(const std::string& name) const;

private:
    std::map<std::string, std::string> m_values;
};
} // namespace kavro_load
