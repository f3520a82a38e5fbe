#include "http/HttpTarget.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <array>

namespace
{
// The characters of a common-form target: unreserved ones everywhere, '/'
// in the path, '=' and '&' in the query.
enum CharacterUse : unsigned char
{
    InPath = 1,
    InQuery = 2
};

constexpr std::array<unsigned char, 256> characterUses()
{
    std::array<unsigned char, 256> uses{};
    for (int c = 0; c < 256; ++c)
    {
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || c == '/')
            uses[c] |= InPath;
        if (unreserved || c == '=' || c == '&')
            uses[c] |= InQuery;
    }
    return uses;
}

constexpr std::array<unsigned char, 256> CHARACTER_USES = characterUses();

// Calls take(name, value) for each parameter of a query that holds no
// escape, as the URI reader splits it: a parameter runs to the next '&',
// its name to its first '=', its value after that (empty without one).
template <typename Take>
void forEachParameter(std::string_view query, const Take& take)
{
    while (!query.empty())
    {
        const std::string_view::size_type end = query.find('&');
        const std::string_view parameter = query.substr(0, end);
        const std::string_view::size_type equals = parameter.find('=');
        take(parameter.substr(0, equals),
             equals == std::string_view::npos ? std::string_view() : parameter.substr(equals + 1));
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    }
}

bool onlyCharactersFor(std::string_view text, CharacterUse use)
{
    for (const char c : text)
    {
        if (!(CHARACTER_USES[static_cast<unsigned char>(c)] & use))
            return false;
    }
    return true;
}

// A target of the common form, split.
struct CommonForm
{
    std::string_view path;
    std::string_view query;
};

std::optional<CommonForm> commonFormOf(std::string_view target)
{
    const std::string_view::size_type queryStart = target.find('?');
    CommonForm form;
    form.path = target.substr(0, queryStart);
    form.query = queryStart == std::string_view::npos ? std::string_view() : target.substr(queryStart + 1);
    // A target that begins with '/' has no scheme or authority to the URI
    // reader, whatever follows.
    if (form.path.empty() || form.path.front() != '/' || !onlyCharactersFor(form.path, InPath) ||
        !onlyCharactersFor(form.query, InQuery))
        return std::nullopt;
    // The token is taken out of the target: left to the full reading.
    bool hasCorsToken = false;
    forEachParameter(form.query, [&](std::string_view name, std::string_view) { hasCorsToken |= name == "ct"; });
    if (hasCorsToken)
        return std::nullopt;
    return form;
}

// Reads a target of the common form into result (a single return object
// per caller, so that it is built in place); false when the target is not
// of that form.
bool readCommonForm(std::string_view method, std::string_view target, std::optional<HttpTarget>& result)
{
    const std::optional<CommonForm> form = commonFormOf(target);
    if (!form)
        return false;
    HttpTarget& read = result.emplace();
    read.uri = target;
    forEachParameter(form->query, [&](std::string_view name, std::string_view value) {
        takeQueryParameter(read.values, name, value);
    });
    dropUnusableGuid(read.values);
    read.match = chooseHttpRoute(method, form->path);
    return true;
}
} // namespace

bool operator==(const HttpTarget& a, const HttpTarget& b)
{
    return a.uri == b.uri && a.corsQueryToken == b.corsQueryToken && a.values == b.values && a.match == b.match;
}

std::optional<HttpTarget> readHttpTarget(std::string_view method, std::string_view target)
{
    std::optional<HttpTarget> result;
    if (!readCommonForm(method, target, result))
        result = readHttpTargetInFull(method, target);
    return result;
}

std::optional<HttpRouteMatch> readHttpTargetRoute(std::string_view method, std::string_view target)
{
    std::optional<HttpRouteMatch> route;
    if (const std::optional<CommonForm> form = commonFormOf(target))
        route = chooseHttpRoute(method, form->path);
    else if (std::optional<HttpTarget> read = readHttpTargetInFull(method, target))
        route = std::move(read->match);
    return route;
}

std::optional<HttpTarget> readHttpTargetInFull(std::string_view method, std::string_view target)
{
    HttpTarget result;
    try
    {
        // The token must never reach a log record: it goes first.
        bool hasCorsToken = false;
        result.uri = removeQueryParameter(std::string(target), "ct", result.corsQueryToken, hasCorsToken);
        // An absolute target's path is what follows its authority: the
        // endpoint is never read from a scheme or a host.
        const Poco::URI uri(result.uri);
        result.values = readQueryValues(uri);
        result.match = chooseHttpRoute(method, uri.getPath());
    }
    catch (const Poco::SyntaxException&)
    {
        return std::nullopt;
    }
    return result;
}

std::optional<HttpTarget> readCommonFormTarget(std::string_view method, std::string_view target)
{
    std::optional<HttpTarget> result;
    readCommonForm(method, target, result);
    return result;
}
