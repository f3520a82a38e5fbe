#pragma once

#include <cstdint>
#include <string>

#include "KavroSuite/Constants.h"

namespace Kavro {

// Letter rotation, in place, ASCII letters only; every other byte is left as it is.
// For shifts 0..25 unrotN exactly undoes rotN.
char rotNChar(char c, int8_t n);
void rotN(char* text, uint64_t length, int8_t n);
void unrotN(char* text, uint64_t length, int8_t n);
void unrotN(std::string& text, int8_t n);

namespace Url {
// Percent-encoding: letters, digits, "-_.!~*()" and the extra safe characters pass
// unchanged; every other byte becomes "%" and two uppercase hexadecimal digits.
std::string encode(const std::string& text, const std::string& extraSafeCharacters = std::string());
}  // namespace Url

// Bytes to megabits: count * 8 / 1000000.
double Mbps(int64_t bytes);

enum LatencyMethod : int32_t {
    LatencyMethodMean = 0,
    LatencyMethodTrimmedMean = 1,
    LatencyMethodMin = 2,
    LatencyMethodMedian = 3,
};

// Method for a name, case-insensitively; unknown names give the mean.
LatencyMethod getLatencyMethod(std::string name);
// Name of a method; the trimmed mean is named "mean" when meanForTrimmed is set.
std::string getLatencyMethod(LatencyMethod method, bool meanForTrimmed);

// True when the text starts with http://, https://, ftp:// or ftps://.
bool isUrl(const std::string& text);

}  // namespace Kavro
