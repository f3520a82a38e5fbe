// One result as a single JSON object on one line, for the bench driver.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavro_load
{
class Report
{
public:
    void add(const std::string& key, double value);
    void add(const std::string& key, int64_t value);
    void add(const std::string& key, const std::string& value);
    void print() const;

private:
    std::vector<std::pair<std::string, std::string>> m_fields;
};
} // namespace kavro_load
