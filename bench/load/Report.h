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

// The value at fraction q (0 to 1) of sorted values: the one at index
// floor(q * n), the last one at most; 0 when there are none.
double quantile(const std::vector<double>& sorted, double q);
} // namespace kavro_load
