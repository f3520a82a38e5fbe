/*
 * Turns a request's query into the few values the endpoints use, and rewrites or reads request
 * text without the full URI reader. readQueryValues walks Poco's decoded parameters through
 * takeQueryParameter and then runs dropUnusableGuid last, so the guid check sees the final value
 * of a repeated guid. removeQueryParameter works on the raw bytes and decodes only the names and
 * the removed value. downloadSizeFromText maps an unparsable, zero or negative size to the
 * maximum.
 */
#include "http/HttpRequestValues.h"

#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/URI.h>

#include <algorithm>

namespace
{
constexpr std::size_t kMaxGuidLength = 64;

std::string decoded(const std::string& text)
{
    std::string result;
    Poco::URI::decode(text, result);
    return result;
}
} // namespace

HttpQueryValues readQueryValues(const std::string& uri)
{
    return readQueryValues(Poco::URI(uri));
}

HttpQueryValues readQueryValues(const Poco::URI& uri)
{
    HttpQueryValues values;
    for (const auto& parameter : uri.getQueryParameters())
        takeQueryParameter(values, parameter.first, parameter.second);
    // This must come after every parameter is taken. With "?guid=ok&guid=<70 bytes>", the second
    // guid overwrites the first and is then cleared.
    dropUnusableGuid(values);
    return values;
}

void takeQueryParameter(HttpQueryValues& values, std::string_view name, std::string_view value)
{
    // Names are compared exactly, so a name such as "Size" changes nothing.
    if (name == "size")
        values.size = value;
    else if (name == "guid")
        values.guid = value;
    else if (name == "index")
        values.index = value;
    else if (name == "updatePeriodMillis")
        values.updatePeriod = value;
    else if (name == "testDurationMillis")
        values.testDuration = value;
}

void dropUnusableGuid(HttpQueryValues& values)
{
    if (!isUsableGuid(values.guid))
        values.guid.clear();
}

bool operator==(const HttpQueryValues& a, const HttpQueryValues& b)
{
    return a.size == b.size && a.guid == b.guid && a.index == b.index && a.updatePeriod == b.updatePeriod &&
           a.testDuration == b.testDuration;
}

bool isUsableGuid(const std::string& guid)
{
    // A guid of 65 bytes fails even when every byte is printable; an empty guid passes.
    if (guid.size() > kMaxGuidLength)
        return false;
    return std::all_of(guid.begin(), guid.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte <= 0x7E;
    });
}

std::string removeQueryParameter(const std::string& uri, const std::string& name, std::string& lastValue,
                                 bool& found)
{
    found = false;
    // The query is what lies between the first '?' and the fragment; a '?'
    // inside the fragment starts none.
    std::size_t queryEnd = uri.find('#');
    if (queryEnd == std::string::npos)
        queryEnd = uri.size();
    const std::size_t queryStart = uri.find('?');
    if (queryStart == std::string::npos || queryStart > queryEnd)
        return uri;

    std::string kept;
    std::size_t pos = queryStart + 1;
    // The <= lets a trailing empty item be visited. For "/p?a=1&", pos ends at queryEnd and the
    // empty item there is skipped.
    while (pos <= queryEnd)
    {
        std::size_t end = uri.find('&', pos);
        if (end == std::string::npos || end > queryEnd)
            end = queryEnd;
        const std::string item = uri.substr(pos, end - pos);
        const std::size_t equals = item.find('=');
        const std::string itemName = item.substr(0, equals);
        // Only the name is decoded, and only to compare it. Kept items are copied undecoded, so
        // the rest of the query stays byte for byte. Empty items from "&&" are dropped, but only
        // when something is removed.
        if (!item.empty() && decoded(itemName) == name)
        {
            found = true;
            lastValue = equals == std::string::npos ? std::string() : decoded(item.substr(equals + 1));
        }
        else if (!item.empty())
        {
            if (!kept.empty())
                kept += '&';
            kept += item;
        }
        pos = end + 1;
    }
    // When nothing is removed, the input comes back untouched, empty items included.
    if (!found)
        return uri;

    // With name "ct", "/a?x=1&ct=t%20k&y=2#f" gives "/a?x=1&y=2#f" and lastValue "t k". "/a?ct=1"
    // gives "/a", with no '?' left.
    std::string result = uri.substr(0, queryStart);
    if (!kept.empty())
        result += '?' + kept;
    result += uri.substr(queryEnd);
    return result;
}

int64_t downloadSizeFromText(const std::string& text)
{
    Poco::Int64 size = 0;
    // " 1,024 " parses to 1024; "abc" fails and becomes 0.
    if (!Poco::NumberParser::tryParse64(Poco::trim(text), size, ','))
        size = 0;
    size = std::clamp<Poco::Int64>(size, 0, kMaxDownloadSize);
    // Negative values clamp to 0, so "-5" and "0" both give kMaxDownloadSize. Anything above the
    // maximum clamps down to it.
    return size == 0 ? kMaxDownloadSize : size;
}
