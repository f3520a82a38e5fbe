#pragma once

#include <cstdint>
#include <map>
#include <string>

// Size text of an image download ("350x350") to its total length in bytes.
extern const std::map<std::string, int64_t> IMAGE_SIZES;

// Framing of an image download: this head, then payload, then the tail, so
// that head + payload + tail is exactly the table's length.
constexpr int kJpegHeadLength = 22;
constexpr int kJpegTailLength = 2;
extern const unsigned char kJpegHead[kJpegHeadLength];
extern const unsigned char kJpegTail[kJpegTailLength];

// When the path matches "/random<W>x<H>.jpg" at its end, stores "<W>x<H>"
// in sizeText and returns true (whether or not the size is in the table).
bool findImageSizeText(const std::string& path, std::string& sizeText);

// The table's length for a size text, or -1 when the size is not offered.
int64_t imageLength(const std::string& sizeText);
