/*
 * Collects key/value fields in insertion order, each value already rendered as JSON text, and
 * prints them as one JSON object on one line. Numbers are formatted when added and strings escaped
 * through quoted(). Keys are not deduplicated, so adding one twice prints it twice.
 */
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace kavro_load
{
namespace
{
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text)
    {
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += c;
        }
        else if (static_cast<unsigned char>(c) < 0x20)
        {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escaped;
        }
        else
            out += c;
    }
    return out + "\"";
}
} // namespace

void Report::add(const std::string& key, double value)
{
    // JSON has no NaN or infinity, so those print as null.
    if (!std::isfinite(value))
    {
        m_fields.emplace_back(key, "null");
        return;
    }
    char text[64];
    // Six significant digits: 1234567.0 prints as 1.23457e+06.
    std::snprintf(text, sizeof text, "%.6g", value);
    m_fields.emplace_back(key, text);
}

void Report::add(const std::string& key, int64_t value)
{
    m_fields.emplace_back(key, std::to_string(value));
}

void Report::add(const std::string& key, const std::string& value)
{
    m_fields.emplace_back(key, quoted(value));
}

void Report::print() const
{
    std::string line = "{";
    for (std::size_t i = 0; i < m_fields.size(); ++i)
    {
        if (i != 0)
            line += ",";
        line += quoted(m_fields[i].first) + ":" + m_fields[i].second;
    }
    line += "}";
    // endl also flushes, so each report line goes out as soon as it is printed.
    std::cout << line << std::endl;
}

double quantile(const std::vector<double>& sorted, double q)
{
    if (sorted.empty())
        return 0.0;
    // Index floor(q·n) clamped to n−1. With n=100, q=0.99 gives index 99 and q=1 gives 100,
    // clamped to 99. PingLatency's percentile would give index 98 for 0.99.
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
}
} // namespace kavro_load
