// Request routing rules of the HTTP test service: the route table, the
// download-size rule, the query values and the removal of the CORS token
// from URIs.
#include "http/HttpRequestValues.h"
#include "http/HttpRoute.h"

#include <gtest/gtest.h>

#include <string>

// Each row gives a method, a path and the route chooseHttpRoute must pick. The rows show that a
// path is matched by its ending: "/x/hello" and "/hi" both give Hello. Both the path and the
// method are compared with their exact case, so "/HI" and "get" fall to Default.
TEST(HttpRoutes, RouteTableFirstMatchingRowWins)
{
    struct Case
    {
        const char* method;
        const char* path;
        HttpRoute route;
    };
    const Case cases[] = {
        {"GET", "/", HttpRoute::Index},
        {"HEAD", "/", HttpRoute::Index},
        {"OPTIONS", "/", HttpRoute::Index},
        {"POST", "/", HttpRoute::Default},
        {"GET", "/index.html", HttpRoute::Default},
        {"GET", "/hi", HttpRoute::Hello},
        {"GET", "/x/hello", HttpRoute::Hello},
        {"GET", "/hi/", HttpRoute::Default},
        {"GET", "/HI", HttpRoute::Default},
        {"get", "/hi", HttpRoute::Default},
        {"GET", "/a/crossdomain.xml", HttpRoute::PolicyFile},
        {"GET", "/server-id", HttpRoute::ServerId},
        {"GET", "/capabilities", HttpRoute::Capabilities},
        {"GET", "/ping", HttpRoute::V3Latency},
        {"GET", "/x/ping", HttpRoute::V3Latency},
        {"HEAD", "/ping", HttpRoute::V3Latency},
        {"POST", "/ping", HttpRoute::Default},
        {"GET", "/getip", HttpRoute::GetIP},
        {"GET", "/uptime", HttpRoute::Uptime},
        {"GET", "/latency.txt", HttpRoute::V2Latency},
        {"POST", "/upload", HttpRoute::Upload},
        {"POST", "/files/upload.php", HttpRoute::Upload},
        {"OPTIONS", "/upload", HttpRoute::Upload},
        {"GET", "/upload", HttpRoute::Default},
        {"HEAD", "/upload", HttpRoute::Default},
        {"PUT", "/upload", HttpRoute::Default},
        {"GET", "/upload-stats", HttpRoute::UploadStats},
        {"POST", "/upload-stats", HttpRoute::Default},
        {"GET", "/download", HttpRoute::V3Download},
        {"GET", "/auth-token", HttpRoute::AuthTokenChallenge},
        {"GET", "/random350x350.jpg", HttpRoute::V2Download},
        {"GET", "/a/b/random350x350.jpg", HttpRoute::V2Download},
        {"GET", "/random350x350.jpg.bak", HttpRoute::Default},
        {"GET", "/random123x456.jpg", HttpRoute::V2Download}, // not in the table: 404 from the endpoint
        {"POST", "/random350x350.jpg", HttpRoute::Default},
        {"GET", "/.well-known/acme-challenge/tok", HttpRoute::AcmeChallenge},
        {"DELETE", "/.well-known/acme-challenge/", HttpRoute::AcmeChallenge},
        {"GET", "/.well-known/acme-challenge", HttpRoute::Default},
        // Row order: a path that ends with several endpoint names goes to the first row.
        {"GET", "/ping/hi", HttpRoute::Hello},
    };
    // Comparing the route names rather than the enum values makes a failing row print readable
    // names, and the streamed method and path show which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(httpRouteName(chooseHttpRoute(c.method, c.path).route), std::string(httpRouteName(c.route)))
            << c.method << " " << c.path;
}

// The size text is copied out of the file name even when it is not one of the served sizes, such
// as 7000x7000, and it is copied for HEAD as well as GET.
TEST(HttpRoutes, ImageRouteCarriesTheSizeText)
{
    EXPECT_EQ(chooseHttpRoute("GET", "/a/b/random350x350.jpg").imageSize, "350x350");
    EXPECT_EQ(chooseHttpRoute("HEAD", "/random7000x7000.jpg").imageSize, "7000x7000");
}

TEST(HttpRoutes, EndsWithAndIsMethod)
{
    EXPECT_TRUE(ends_with("/x/ping", "/ping"));
    EXPECT_TRUE(ends_with("/ping", "/ping"));
    // An empty suffix matches any text, the empty text included.
    EXPECT_TRUE(ends_with("abc", ""));
    EXPECT_TRUE(ends_with("", ""));
    // A suffix longer than the text never matches, so "ping" does not end with "/ping".
    EXPECT_FALSE(ends_with("ping", "/ping"));
    EXPECT_FALSE(ends_with("/pingx", "/ping"));

    // OPTIONS belongs to GET_METHODS, which fits OPTIONS on "/" choosing Index. Method names are
    // compared with their exact case.
    EXPECT_TRUE(isMethod("OPTIONS", GET_METHODS));
    EXPECT_TRUE(isMethod("POST", POST_METHODS));
    EXPECT_FALSE(isMethod("Get", GET_METHODS));
    EXPECT_FALSE(isMethod("HEAD", POST_METHODS));
}

TEST(HttpRoutes, DownloadSizeRule)
{
    struct Case
    {
        const char* text;
        int64_t size;
    };
    // Any text that is not a positive whole number falls back to kMaxDownloadSize. So do zero,
    // negatives, trailing letters, 99999999999 and values beyond 64 bits. Commas and surrounding
    // blanks are dropped first, so "1,000" gives 1000 and " 100 " gives 100. The value 10737418240
    // comes back as given.
    const Case cases[] = {
        {"", kMaxDownloadSize},
        {"0", kMaxDownloadSize},
        {"-5", kMaxDownloadSize},
        {"word", kMaxDownloadSize},
        {"12abc", kMaxDownloadSize},
        {"99999999999", kMaxDownloadSize},
        {"99999999999999999999999", kMaxDownloadSize},
        {"1,000", 1000},
        {" 100 ", 100},
        {"1", 1},
        {"10737418240", 10737418240LL},
        {"10737418239", 10737418239LL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(downloadSizeFromText(c.text), c.size) << "'" << c.text << "'";
}

TEST(HttpRoutes, QueryValuesKeepTheLastOfARepeatedName)
{
    // guid appears twice, and the later "b%20c" wins after decoding to "b c". The name
    // updatePeriodMillis fills updatePeriod. testDuration keeps the raw "1,000" unparsed, and the
    // unknown name x is ignored.
    const HttpQueryValues v = readQueryValues(
        "/upload-stats?guid=a&size=1&guid=b%20c&index=3&updatePeriodMillis=50&testDurationMillis=1,000&x=y");
    EXPECT_EQ(v.guid, "b c");
    EXPECT_EQ(v.size, "1");
    EXPECT_EQ(v.index, "3");
    EXPECT_EQ(v.updatePeriod, "50");
    EXPECT_EQ(v.testDuration, "1,000");
}

TEST(HttpRoutes, UnusableGuidsCountAsAbsent)
{
    // A guid of 64 characters is kept and one of 65 is left empty. After decoding, a line feed,
    // NUL, DEL or a non-ASCII byte also empties it. Printable ASCII, the blank included, is kept.
    const std::string longest(64, 'g');
    EXPECT_EQ(readQueryValues("/download?guid=" + longest).guid, longest);
    EXPECT_EQ(readQueryValues("/download?guid=" + longest + "g").guid, "");
    EXPECT_EQ(readQueryValues("/download?guid=a%0Ab").guid, "");
    EXPECT_EQ(readQueryValues("/download?guid=a%00b").guid, "");
    EXPECT_EQ(readQueryValues("/download?guid=%C3%A9").guid, "");
    EXPECT_EQ(readQueryValues("/download?guid=a%7Fb").guid, "");
    EXPECT_EQ(readQueryValues("/download?guid=~%20!").guid, "~ !");
}

TEST(HttpRoutes, CorsTokenIsRemovedFromTheUri)
{
    struct Case
    {
        const char* uri;
        const char* stripped;
        bool found;
        const char* value;
    };
    // The parameter is removed wherever it stands, and the '?' is dropped when nothing is left
    // after it. With repeats, the last value is reported. The name is matched after decoding, as
    // with "c%74", and only exactly: "cta" and "act" stay. A bare "ct" counts as found with an
    // empty value. Any fragment is carried over after the stripped query.
    const Case cases[] = {
        {"/ping", "/ping", false, ""},
        {"/ping?guid=g", "/ping?guid=g", false, ""},
        {"/ping?ct=abc.def.ghi", "/ping", true, "abc.def.ghi"},
        {"/ping?guid=g&ct=1&size=2", "/ping?guid=g&size=2", true, "1"},
        {"/ping?ct=1&ct=2", "/ping", true, "2"},
        {"/ping?c%74=secret&guid=g", "/ping?guid=g", true, "secret"},
        {"/ping?ct", "/ping", true, ""},
        {"/ping?cta=1&act=2", "/ping?cta=1&act=2", false, ""},
        {"/ping?ct=a%2Eb#frag", "/ping#frag", true, "a.b"},
        // A '?' inside the fragment starts no query: the fragment is kept as it is.
        {"/ping#frag?ct=1", "/ping#frag?ct=1", false, ""},
        {"/ping?ct=1#f?ct=2", "/ping#f?ct=2", true, "1"},
    };
    for (const auto& c : cases)
    {
        // Fresh per case, so a case that finds nothing cannot show the previous case's value or
        // flag.
        std::string value;
        bool found = false;
        EXPECT_EQ(removeQueryParameter(c.uri, "ct", value, found), c.stripped) << c.uri;
        EXPECT_EQ(found, c.found) << c.uri;
        EXPECT_EQ(value, c.value) << c.uri;
    }
}
