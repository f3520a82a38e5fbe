// Letter rotation, percent-encoding, client helpers and constants.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "KavroSuite/ConfigHost.h"
#include "KavroSuite/ConfigUrl.h"
#include "KavroSuite/JsonSerializable.h"
#include "KavroSuite/utilities.h"

namespace {

// Checks small helpers against fixed expectations: letter rotation and its inverse,
// percent-encoding with an extra set of characters left as they are, conversion of bit rates and
// latency-method names, URL detection, host and URL parsing, JSON output of property trees with
// literals unquoted, and constants pinned to their literal values. Most tests are tables of input
// and expected output, so a new case is one more row. everyByte builds the 256-byte input, the
// zero byte included, that the rotation round trip runs over every shift from 0 to 25.
std::string everyByte() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) {
        bytes.push_back(static_cast<char>(b));
    }
    return bytes;
}

TEST(SuiteRotationTest, RoundTripOverEveryByteAndShift) {
    const std::string original = everyByte();
    // Only ASCII letters move, wrapping within their own case: 'y' with n = 3 gives 'a' + (24 + 3)
    // % 26, which is 'b'. Every other byte, including those above 127, must stay as it is.
    for (int n = 0; n <= 25; ++n) {
        std::string rotated = original;
        Kavro::rotN(&rotated[0], rotated.size(), static_cast<int8_t>(n));
        for (int b = 0; b < 256; ++b) {
            const char c = original[b];
            char expected = c;
            if (c >= 'a' && c <= 'z') {
                expected = static_cast<char>('a' + (c - 'a' + n) % 26);
            } else if (c >= 'A' && c <= 'Z') {
                expected = static_cast<char>('A' + (c - 'A' + n) % 26);
            }
            ASSERT_EQ(expected, rotated[b]) << "byte " << b << " shift " << n;
        }

        // Both unrotN overloads must undo rotN for the same n.
        std::string viaPointer = rotated;
        Kavro::unrotN(&viaPointer[0], viaPointer.size(), static_cast<int8_t>(n));
        EXPECT_EQ(original, viaPointer) << "shift " << n;
        std::string viaString = rotated;
        Kavro::unrotN(viaString, static_cast<int8_t>(n));
        EXPECT_EQ(original, viaString) << "shift " << n;
    }
}

TEST(SuiteRotationTest, ExamplesAndShiftZero) {
    std::string text = "azAZ 09.,!";
    Kavro::rotN(&text[0], text.size(), 3);
    // 'z' + 3 wraps to 'c' and 'Z' + 3 wraps to 'C'; digits, space and punctuation stay.
    EXPECT_EQ("dcDC 09.,!", text);
    Kavro::unrotN(text, 3);
    EXPECT_EQ("azAZ 09.,!", text);

    std::string same = "Hello, World";
    Kavro::rotN(&same[0], same.size(), 0);
    EXPECT_EQ("Hello, World", same);
    Kavro::unrotN(same, 0);  // a rotation by 26
    EXPECT_EQ("Hello, World", same);
    Kavro::unrotN(&same[0], same.size(), 0);
    EXPECT_EQ("Hello, World", same);
    Kavro::unrotN(same, 26);  // (26 - 26) == 0: nothing
    EXPECT_EQ("Hello, World", same);
    EXPECT_EQ('b', Kavro::rotNChar('a', 1));
    EXPECT_EQ('Z', Kavro::rotNChar('A', 25));

    // Only the given length is rotated.
    std::string partial = "abcd";
    Kavro::rotN(&partial[0], 2, 1);
    EXPECT_EQ("bccd", partial);
}

TEST(SuiteUrlEncodeTest, Table) {
    struct Case {
        std::string text;
        std::string extra;
        std::string expected;
    };
    // Unreserved characters pass through. Every other byte, including 0, 127 and those above,
    // becomes %XX in upper-case hex, one escape per byte, so UTF-8 é takes two. Characters listed
    // in extra are left as they are, which is why '+' is still escaped in the quote row but '/' is
    // not.
    const std::vector<Case> cases = {
        {"", "", ""},
        {"aZ09-_.!~*()", "", "aZ09-_.!~*()"},
        {"a b", "", "a%20b"},
        {"/path/x", "", "%2Fpath%2Fx"},
        {"/path/x", "/", "/path/x"},
        {"100%", "", "100%25"},
        {std::string("a\0b", 3), "", "a%00b"},
        {"\x7f", "", "%7F"},
        {"caf\xc3\xa9", "", "caf%C3%A9"},
        {"\xff", "", "%FF"},
        {"\xff", "\xff", "\xff"},
        {"a \"q\"\\/+", "/ \"\\", "a \"q\"\\/%2B"},
        {"?&=#", "", "%3F%26%3D%23"},
        {"\t\n", "", "%09%0A"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, Kavro::Url::encode(c.text, c.extra)) << c.expected;
    }
    // Leaving out extra behaves like passing an empty one.
    EXPECT_EQ("a%20b", Kavro::Url::encode("a b"));
}

TEST(SuiteClientHelpersTest, MbpsAndLatencyMethods) {
    // Mbps multiplies by 8 and divides by a million: 1000000 gives 8.0, and -1 gives -0.000008
    // with the sign kept.
    EXPECT_DOUBLE_EQ(8.0, Kavro::Mbps(1000000));
    EXPECT_DOUBLE_EQ(0.0, Kavro::Mbps(0));
    EXPECT_DOUBLE_EQ(-0.000008, Kavro::Mbps(-1));

    // Names are matched without regard to case, and an unknown name such as fastest falls back to
    // mean.
    EXPECT_EQ(Kavro::LatencyMethodMin, Kavro::getLatencyMethod(std::string("MIN")));
    EXPECT_EQ(Kavro::LatencyMethodMean, Kavro::getLatencyMethod(std::string("mean")));
    EXPECT_EQ(Kavro::LatencyMethodTrimmedMean, Kavro::getLatencyMethod(std::string("TrimmedMean")));
    EXPECT_EQ(Kavro::LatencyMethodMedian, Kavro::getLatencyMethod(std::string("median")));
    EXPECT_EQ(Kavro::LatencyMethodMean, Kavro::getLatencyMethod(std::string("fastest")));

    // The flag turns trimmedMean into mean when printing; other methods print the same either way,
    // and a value outside the enum prints unknown.
    EXPECT_EQ("mean", Kavro::getLatencyMethod(Kavro::LatencyMethodMean, false));
    EXPECT_EQ("trimmedMean", Kavro::getLatencyMethod(Kavro::LatencyMethodTrimmedMean, false));
    EXPECT_EQ("mean", Kavro::getLatencyMethod(Kavro::LatencyMethodTrimmedMean, true));
    EXPECT_EQ("min", Kavro::getLatencyMethod(Kavro::LatencyMethodMin, false));
    EXPECT_EQ("median", Kavro::getLatencyMethod(Kavro::LatencyMethodMedian, true));
    EXPECT_EQ("unknown", Kavro::getLatencyMethod(static_cast<Kavro::LatencyMethod>(9), false));
}

TEST(SuiteClientHelpersTest, IsUrl) {
    for (const char* yes : {"http://a", "https://a", "ftp://a", "ftps://x/y", "text\nhttp://a"}) {
        EXPECT_TRUE(Kavro::isUrl(yes)) << yes;
    }
    for (const char* no : {"", "HTTP://a", "www.example.com", " http://a", "file:///x", "httpss://a"}) {
        EXPECT_FALSE(Kavro::isUrl(no)) << no;
    }
}

TEST(SuiteClientHelpersTest, ConfigHost) {
    // The host is the text before the separator, and the port is the field after it up to the next
    // separator or the end. The port must be all digits, or the default applies; to_string appends
    // a slash.
    const Kavro::Config::Host withPort("example.com:8080", 80, ':');
    EXPECT_EQ("example.com", withPort.host);
    EXPECT_EQ(8080, withPort.port);
    EXPECT_EQ("example.com:8080/", withPort.to_string());
    EXPECT_EQ("example.com:8080/", static_cast<std::string>(withPort));

    EXPECT_EQ(80, Kavro::Config::Host("example.com:http", 80, ':').port);
    EXPECT_EQ(80, Kavro::Config::Host("example.com:", 80, ':').port);
    EXPECT_EQ(443, Kavro::Config::Host("example.com", 443, ':').port);
    EXPECT_EQ("example.com", Kavro::Config::Host("example.com", 443, ':').host);
    EXPECT_EQ(81, Kavro::Config::Host("a;81;x", 80, ';').port);
    EXPECT_EQ(80, Kavro::Config::Host("a:81x", 80, ':').port);
}

TEST(SuiteClientHelpersTest, ConfigUrl) {
    // The query is split off before the path is cut at its last slash, so y=/2 does not change
    // path, and to_string leaves the query out.
    const std::string text = "https://example.com:8080/a/b/file.txt?x=1&y=/2";
    const Kavro::Config::Url url(text, 443);
    EXPECT_EQ("https", url.scheme);
    EXPECT_EQ("example.com", url.host);
    EXPECT_EQ(8080, url.port);
    EXPECT_EQ("/a/b/", url.path);
    EXPECT_EQ("file.txt", url.file);
    EXPECT_EQ("https://example.com:8080/a/b/", url.base);
    EXPECT_EQ("https://example.com:8080/a/b/file.txt", url.to_string());

    const Kavro::Config::Url noPort("https://example.com/a/b/file.txt", 443);
    EXPECT_EQ(80, noPort.port);  // 80, whatever the default
    EXPECT_EQ("/a/b/", noPort.path);

    const Kavro::Config::Url notUrl("example.com/file", 443);
    EXPECT_EQ(443, notUrl.port);
    EXPECT_EQ("", notUrl.scheme);
    EXPECT_EQ("", notUrl.host);
    EXPECT_EQ("", notUrl.base);

    // A port field that is not a number belongs to the path.
    const Kavro::Config::Url oddPort("HTTP://h:abc/x/y", 1);
    EXPECT_EQ("HTTP", oddPort.scheme);
    // The scheme keeps its case as written, and the port is 80 even though the default given is 1.
    EXPECT_EQ(80, oddPort.port);
    EXPECT_EQ("abc/x/", oddPort.path);
    EXPECT_EQ("y", oddPort.file);

    EXPECT_EQ(5, Kavro::Config::Url("http://h:8080", 5).port);  // no slash: no match
    EXPECT_EQ(5, Kavro::Config::Url("http:///a/", 5).port);     // no host: no match
    EXPECT_EQ(5, Kavro::Config::Url("ht1p://h/a/", 5).port);    // scheme of letters only

    // base stays empty when there is no file, even though the URL matched.
    const Kavro::Config::Url noFile("http://h/dir/", 1);
    EXPECT_EQ("/dir/", noFile.path);
    EXPECT_EQ("", noFile.file);
    EXPECT_EQ("", noFile.base);
}

TEST(SuiteClientHelpersTest, PropertyTreeToJsonUnquotesLiterals) {
    boost::property_tree::ptree tree;
    // true, false, unsigned integers and decimals with digits on both sides of the point are
    // written unquoted; -3, 1e5, 1., .5 and truex stay strings. The output ends with a newline.
    tree.put("flag", "true");
    tree.put("count", "42");
    tree.put("ratio", "1.5");
    tree.put("negative", "-3");
    tree.put("exponent", "1e5");
    tree.put("name", "text");
    EXPECT_EQ("{\"flag\":true,\"count\":42,\"ratio\":1.5,\"negative\":\"-3\",\"exponent\":\"1e5\","
              "\"name\":\"text\"}\n",
              Kavro::propertyTreeToJson(tree));

    boost::property_tree::ptree list;
    boost::property_tree::ptree item;
    item.put_value("7");
    // Children with empty keys make a JSON array, and its items are unquoted by the same rule.
    list.push_back(std::make_pair("", item));
    item.put_value("false");
    list.push_back(std::make_pair("", item));
    boost::property_tree::ptree root;
    root.add_child("items", list);
    EXPECT_EQ("{\"items\":[7,false]}\n", Kavro::propertyTreeToJson(root));

    boost::property_tree::ptree nested;
    nested.put("a.b", "10");
    nested.put("a.c", "1.");
    nested.put("a.d", "truex");
    nested.put("a.e", ".5");
    EXPECT_EQ("{\"a\":{\"b\":10,\"c\":\"1.\",\"d\":\"truex\",\"e\":\".5\"}}\n",
              Kavro::propertyTreeToJson(nested));

    struct Plain : Kavro::JsonSerializable {};
    // A type that adds nothing serializes to an empty tree.
    EXPECT_TRUE(Plain().toJsonTree().empty());
}

TEST(SuiteConstantsTest, ServerFacingConstants) {
    // Each constant is pinned to its literal, so a change to any of them fails here.
    EXPECT_EQ(std::string("SERVER_HOST_AUTH"), Kavro::Capabilities::kServerHostAuth);
    EXPECT_EQ(std::string("UPLOAD_STATS"), Kavro::Capabilities::kUploadStats);
    EXPECT_EQ(std::string("b"), Kavro::SessionStats::kBytesTransferredKey);
    EXPECT_EQ(std::string("e"), Kavro::SessionStats::kElapsedTimeKey);
    EXPECT_EQ(std::string("i"), Kavro::SessionStats::kIndexKey);
    EXPECT_EQ(std::string("t"), Kavro::SessionStats::kTypeKey);
    EXPECT_EQ(std::string("u"), Kavro::SessionStats::kUploadStatsValue);
    EXPECT_EQ(123456789, Kavro::Latency::Error::kPermanent);
    EXPECT_EQ(22, Kavro::Config::kMaxConnections);
    EXPECT_EQ(-1, Kavro::Config::kTcpUploadBufferSizeBytes);
    EXPECT_EQ(3, Kavro::Config::kDefaultNetworkTimeout);
}

}  // namespace
