/*
 * Turns "--name value" and bare "--name" arguments into a map from name to text. Typed getters
 * look a name up and return the fallback when it is absent. They throw invalid_argument when the
 * stored text does not parse in full. A bare flag stores an empty string: has() sees it, but
 * integer() and number() reject it.
 */
#include "Options.h"

#include <stdexcept>

namespace kavro_load
{
Options::Options(int argc, char** argv, int first)
{
    for (int i = first; i < argc; ++i)
    {
        std::string word = argv[i];
        // Words such as "--", "-x" or a stray value are rejected, so values must follow their
        // name.
        if (word.size() < 3 || word.compare(0, 2, "--") != 0)
            throw std::invalid_argument("unexpected argument: " + word);
        std::string name = word.substr(2);
        std::string value;
        // The next word becomes the value unless it starts with "--". A negative number like "-5"
        // is taken as a value, but so is any word after a bare flag.
        if (i + 1 < argc && std::string(argv[i + 1]).compare(0, 2, "--") != 0)
            value = argv[++i];
        // A repeated name keeps its last value.
        m_values[name] = value;
    }
}

bool Options::has(const std::string& name) const
{
    return m_values.count(name) != 0;
}

std::string Options::text(const std::string& name, const std::string& fallback) const
{
    auto it = m_values.find(name);
    return it == m_values.end() ? fallback : it->second;
}

int64_t Options::integer(const std::string& name, int64_t fallback) const
{
    auto it = m_values.find(name);
    if (it == m_values.end())
        return fallback;
    std::size_t used = 0;
    long long value = 0;
    try
    {
        // Both invalid_argument (for empty or non-numeric text) and out_of_range are logic_errors,
        // and npos then forces the error below. For example, "12x" stops after two characters, so
        // it is refused.
        value = std::stoll(it->second, &used);
    }
    catch (const std::logic_error&)
    {
        used = std::string::npos;
    }
    if (used != it->second.size())
        throw std::invalid_argument("--" + name + " needs an integer");
    return value;
}

double Options::number(const std::string& name, double fallback) const
{
    auto it = m_values.find(name);
    if (it == m_values.end())
        return fallback;
    std::size_t used = 0;
    double value = 0;
    try
    {
        // Accepts forms such as "2.5" or "1e3", and any trailing text is refused as with
        // integer().
        value = std::stod(it->second, &used);
    }
    catch (const std::logic_error&)
    {
        used = std::string::npos;
    }
    if (used != it->second.size())
        throw std::invalid_argument("--" + name + " needs a number");
    return value;
}
uint16_t Options::port(const std::string& name) const
{
    // An absent name gives 0, which callers check to mean the port was not given.
    const int64_t value = integer(name, 0);
    if (value < 0 || value > 65535)
        throw std::invalid_argument("--" + name + " must be a port number");
    return static_cast<uint16_t>(value);
}
} // namespace kavro_load
