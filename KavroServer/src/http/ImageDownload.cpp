#include "http/ImageDownload.h"

#include <Poco/RegularExpression.h>

#include <vector>

const std::map<std::string, int64_t> IMAGE_SIZES = {
    {"250x250", 129145},        {"350x350", 245388},     {"500x500", 505544},     {"750x750", 1118012},
    {"1000x1000", 1986284},     {"1500x1500", 4468241},  {"2000x2000", 7907740},  {"2500x2500", 12407926},
    {"3000x3000", 17816816},    {"3500x3500", 24262167}, {"4000x4000", 31625365}, {"5000x5000", 49454450},
    {"6000x6000", 71154024},    {"7000x7000", 96912152},
};

// Start of image, a JFIF APP0 segment (version 1.1, no units, density 1x1,
// no thumbnail), then the start of a comment marker that the payload follows.
const unsigned char kJpegHead[kJpegHeadLength] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46, 0x00,
                                                  0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xFE};
// End of image.
const unsigned char kJpegTail[kJpegTailLength] = {0xFF, 0xD9};

namespace
{
const Poco::RegularExpression V2_DOWNLOAD_URL_RE("/random([0-9]+x[0-9]+)\\.jpg$", 0, true);
}

bool findImageSizeText(const std::string& path, std::string& sizeText)
{
    std::vector<std::string> groups;
    if (V2_DOWNLOAD_URL_RE.split(path, groups) < 2)
        return false;
    sizeText = groups[1];
    return true;
}

int64_t imageLength(const std::string& sizeText)
{
    const auto row = IMAGE_SIZES.find(sizeText);
    return row == IMAGE_SIZES.end() ? -1 : row->second;
}
