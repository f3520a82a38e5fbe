// The direct reading of a common target against the URI reader's reading:
// readHttpTarget (the handler's) and readHttpTargetRoute (the keep-alive
// loop's) take the first for every target it applies to, so any difference
// between the two would be a difference in what the handler and the loop
// answer.
#include "http/HttpTarget.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{
std::string describe(const std::optional<HttpTarget>& target)
{
    if (!target)
        return "(does not read)";
    std::ostringstream text;
    text << "uri '" << target->uri << "' token '" << target->corsQueryToken << "' size '" << target->values.size
         << "' guid '" << target->values.guid << "' index '" << target->values.index << "' period '"
         << target->values.updatePeriod << "' duration '" << target->values.testDuration << "' route "
         << httpRouteName(target->match.route) << " image '" << target->match.imageSize << "'";
    return text.str();
}

void expectSameReading(const std::string& method, const std::string& target)
{
    const std::optional<HttpTarget> read = readHttpTarget(method, target);
    const std::optional<HttpTarget> inFull = readHttpTargetInFull(method, target);
    EXPECT_TRUE(read == inFull) << method << " " << target << "\n  read:    " << describe(read)
                                << "\n  in full: " << describe(inFull);
    const std::optional<HttpRouteMatch> route = readHttpTargetRoute(method, target);
    EXPECT_TRUE(route ? inFull && *route == inFull->match : !inFull)
        << method << " " << target << "\n  route:   " << (route ? httpRouteName(route->route) : "(does not read)")
        << "\n  in full: " << describe(inFull);
}

TEST(HttpTarget, CommonFormReadsAsTheUriReaderReadsIt)
{
    struct Case
    {
        const char* method;
        std::string target;
        bool commonForm;
    };
    const Case cases[] = {
        {"GET", "/ping", true},
        {"HEAD", "/", true},
        {"GET", "/a/b.c/latency.txt", true},
        {"GET", "//ping", true}, // no authority: a path that begins with "//"
        {"GET", "/ping?", true},
        {"GET", "/ping?guid=0f8e2c1a-6b3d-4e59&index=3", true},
        {"GET", "/download?size=1=2", true},                   // the value runs past a second '='
        {"GET", "/download?size&guid", true},                  // names without values
        {"GET", "/download?=1&&size=2&", true},                // empty names and parameters
        {"GET", "/upload-stats?guid=a&guid=b", true},          // the last one counts
        {"GET", "/x?guid=" + std::string(65, 'g'), true},      // unusable: left empty
        {"GET", "/x?ctx=1&act=2&c=t&CT=3", true},              // names near the token's
        {"GET", "/a/random350x350.jpg", true},
        {"POST", "/upload.php?guid=z", true},
        {"OPTIONS", "/.well-known/acme-challenge/Ab-_9", true},
        {"PUT", "/ping", true},
        // Left to the full reading, and read alike through readHttpTarget.
        {"GET", "/ping?ct=token", false},
        {"GET", "/ping?index=1&ct", false},
        {"GET", "/p%69ng", false},
        {"GET", "/p%zzng", false},
        {"GET", "/ping?guid=a%20b", false},
        {"GET", "/ping?guid=a+b", false}, // '+' is a blank in a query value
        {"GET", "/ping?size=1#frag", false},
        {"GET", "/ping#?size=1", false},
        {"GET", "/pi:ng", false},
        {"GET", "/ping?a=b;c", false},
        {"GET", "/ping?a=?", false},
        {"GET", "/ping?a=b/c", false},
        {"GET", "http://h/ping", false},
        {"GET", "http://h:x/ping", false},
        {"GET", "http://ping", false},
        {"GET", "ping", false},
        {"GET", "*", false},
        {"GET", "", false},
        {"GET", "?size=1", false},
        {"GET", std::string("/pi\0ng", 6), false},
        {"GET", "/ping\xC3\xA9", false},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(readCommonFormTarget(c.method, c.target).has_value(), c.commonForm) << c.method << " " << c.target;
        expectSameReading(c.method, c.target);
    }
}

// Targets built as a path and a query from pieces that matter to either
// reading (separators, escapes, the token's name and its near misses, the
// names the endpoints take, characters outside the common form), most of
// them of the common form: whatever the mix, readHttpTarget reads each one
// as the URI reader does.
TEST(HttpTarget, GeneratedTargetsReadAsTheUriReaderReadsThem)
{
    const std::vector<std::string> starts = {"/", "/", "/", "//", "", "http://h", "h:1/", "?"};
    const std::vector<std::string> paths = {"ping", "download", "/", "a.b", "-_~", "random350x350.jpg",
                                            "%70",  "%",        ":", ";",   "#",   "+",
                                            "\xC3", " "};
    const std::vector<std::string> names = {"size", "guid", "index", "updatePeriodMillis", "testDurationMillis",
                                            "ct",   "c",    "cT",    "",
                                            "gu%69d", "g+uid"};
    const std::vector<std::string> values = {"1", "abc-DEF", "=", "", "~._", "%20", "+", "#", "?", "/",
                                             ";", "%",       "\t", std::string(60, 'g')};
    const std::vector<std::string> joins = {"&", "&", "&", "&&", ";", "#"};
    const char* const methods[] = {"GET", "HEAD", "POST", "OPTIONS"};
    std::mt19937 random(43);
    const auto pick = [&random](const auto& list) -> const auto& {
        return list[std::uniform_int_distribution<std::size_t>(0, std::size(list) - 1)(random)];
    };
    const auto upTo = [&random](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
    int direct = 0;
    int inFull = 0;
    for (int i = 0; i < 20000 && !HasFailure(); ++i)
    {
        std::string target = pick(starts);
        for (int n = upTo(3); n > 0; --n)
            target += pick(paths);
        if (upTo(3) != 0)
        {
            target += '?';
            for (int n = upTo(4); n > 0; --n)
            {
                target += pick(names);
                if (upTo(3) != 0)
                    target += '=';
                for (int v = upTo(3); v > 0; --v)
                    target += pick(values);
                if (n > 1)
                    target += pick(joins);
            }
        }
        const std::string method = pick(methods);
        ++(readCommonFormTarget(method, target) ? direct : inFull);
        expectSameReading(method, target);
    }
    // Both readings were reached often enough to have met their differences.
    EXPECT_GT(direct, 1000);
    EXPECT_GT(inFull, 1000);
}
} // namespace
