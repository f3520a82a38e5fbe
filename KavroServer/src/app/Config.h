#pragma once

#include <string>
#include <vector>

namespace Config
{

// Value processors turn a configured value into the value to use.
// The base template passes the value through unchanged.
template <typename T>
class ValueProcessor
{
public:
    virtual ~ValueProcessor() = default;
    virtual T operator()(const T& value) const { return value; }
};

// Given to the service URLs. The trailing slash itself is cut by
// KavroServer::assignDefaultConfigValue, so the value passes unchanged here.
class UrlTrimTrailingSlash : public ValueProcessor<std::string>
{
};

// One file-local identity processor per translation unit.
static const ValueProcessor<std::string> StringIdentity;

inline constexpr const char* KAVRO_API_URL = "KavroServer.apiUrl";
inline constexpr const char* KAVRO_API_PORTAL_URL = "KavroServer.hostApiUrl";

// Splits a configured list at ',' and ';', trimming blanks and dropping
// empty items ("8080, 8080;;0" gives "8080", "8080", "0").
std::vector<std::string> splitList(const std::string& text);

} // namespace Config
