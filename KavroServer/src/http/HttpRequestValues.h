#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Poco
{
class URI;
}

// The query values the router hands to the endpoints, as received.
struct HttpQueryValues
{
    std::string size;
    std::string guid;
    std::string index;
    std::string updatePeriod;
    std::string testDuration;
};

// Copies "size", "guid", "index", "updatePeriodMillis" and
// "testDurationMillis" from a decoded query; a repeated name keeps its last
// value, other names are ignored. An unusable guid (see isUsableGuid) is
// left empty, so the client counts as one that sent none.
HttpQueryValues readQueryValues(const std::string& uri);
// The same from a URI already read.
HttpQueryValues readQueryValues(const Poco::URI& uri);
// The steps of that reading, for a query read another way: each decoded
// parameter in the order received, then the guid's check.
void takeQueryParameter(HttpQueryValues& values, std::string_view name, std::string_view value);
void dropUnusableGuid(HttpQueryValues& values);

bool operator==(const HttpQueryValues& a, const HttpQueryValues& b);

// A client GUID is used only when it is at most 64 bytes of printable ASCII;
// anything else must not become a session key.
bool isUsableGuid(const std::string& guid);

// Removes every query parameter whose decoded name is name from a request
// URI, keeping the rest of the URI byte for byte. Returns the new URI; the
// decoded value of the last removed parameter goes to lastValue and found
// tells whether one was removed.
std::string removeQueryParameter(const std::string& uri, const std::string& name, std::string& lastValue,
                                 bool& found);

// Size of a /download request: trimmed, parsed as a signed 64-bit decimal
// with ',' as thousands separator (0 when it does not parse), clamped to
// 0..kMaxDownloadSize, and 0 becomes kMaxDownloadSize.
constexpr int64_t kMaxDownloadSize = 10737418240LL;
int64_t downloadSizeFromText(const std::string& text);
