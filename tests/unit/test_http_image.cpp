// Image downloads: the size table and the JPEG framing.
#include "http/ImageDownload.h"

#include <gtest/gtest.h>

// imageLength gives the byte length for exactly the fourteen listed sizes and -1 for any other
// text.
TEST(HttpImage, SizeTableHasTheFourteenOfferedSizes)
{
    const std::pair<const char*, int64_t> expected[] = {
        {"250x250", 129145},     {"350x350", 245388},     {"500x500", 505544},     {"750x750", 1118012},
        {"1000x1000", 1986284},  {"1500x1500", 4468241},  {"2000x2000", 7907740},  {"2500x2500", 12407926},
        {"3000x3000", 17816816}, {"3500x3500", 24262167}, {"4000x4000", 31625365}, {"5000x5000", 49454450},
        {"6000x6000", 71154024}, {"7000x7000", 96912152},
    };
    EXPECT_EQ(IMAGE_SIZES.size(), 14u);
    for (const auto& row : expected)
        EXPECT_EQ(imageLength(row.first), row.second) << row.first;
    // The lookup is exact: well-formed but unlisted dimensions, an uppercase X and an empty text
    // all give -1.
    EXPECT_EQ(imageLength("123x456"), -1);
    EXPECT_EQ(imageLength("250X250"), -1);
    EXPECT_EQ(imageLength(""), -1);
}

TEST(HttpImage, FramingIsAJfifStartAndAnEndOfImageMarker)
{
    const unsigned char head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00,
                                  0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFE};
    // The lengths are compared first, so the loop below never reads past the end of either array.
    ASSERT_EQ(sizeof(head), static_cast<size_t>(kJpegHeadLength));
    for (int i = 0; i < kJpegHeadLength; ++i)
        EXPECT_EQ(kJpegHead[i], head[i]) << i;
    EXPECT_EQ(kJpegTail[0], 0xFF);
    EXPECT_EQ(kJpegTail[1], 0xD9);
}

TEST(HttpImage, SizeTextComesFromTheEndOfThePath)
{
    struct Case
    {
        const char* path;
        bool found;
        const char* size;
    };
    // A path is accepted only when it begins with '/' and ends in 'random', digits, 'x', digits
    // and a lowercase '.jpg'. Leading directories are allowed, and the size text is not checked
    // against the table, so 123x456 is found.
    const Case cases[] = {
        {"/random350x350.jpg", true, "350x350"},
        {"/x/y/random1000x1000.jpg", true, "1000x1000"},
        {"/random123x456.jpg", true, "123x456"},
        {"/random350x350.jpg.bak", false, ""},
        {"/random350x.jpg", false, ""},
        {"/randomAxB.jpg", false, ""},
        {"/random350x350.JPG", false, ""},
        {"random350x350.jpg", false, ""},
    };
    for (const auto& c : cases)
    {
        std::string size;
        EXPECT_EQ(findImageSizeText(c.path, size), c.found) << c.path;
        // The size text is compared only when it was found.
        if (c.found)
        {
            EXPECT_EQ(size, c.size) << c.path;
        }
    }
}
