/*
 * Holds small shared helpers: ASCII letter rotation, a byte-to-megabit conversion, conversion
 * between latency method names and the enum, and a test for a URL scheme prefix at the start of
 * any line. rotN and unrotN both work through rotNChar, and unrotN undoes a shift by rotating
 * forward by 26 minus it.
 */
#include "KavroSuite/utilities.h"

#include <string>

namespace Kavro {

char rotNChar(char c, int8_t n) {
    // Floor remainder: identical to the truncating one for the shifts in use (0..26) and
    // keeps letters letters for any other shift.
    auto rotate = [n](int offset) { return ((offset + n) % 26 + 26) % 26; };
    // For example, 'y' with n = 3 gives offset 24, then 27 % 26 = 1, so the result is 'b'.
    if (c >= 'a' && c <= 'z') {
        return static_cast<char>('a' + rotate(c - 'a'));
    }
    if (c >= 'A' && c <= 'Z') {
        return static_cast<char>('A' + rotate(c - 'A'));
    }
    return c;
}

void rotN(char* text, uint64_t length, int8_t n) {
    // A zero shift or a null pointer leaves the text untouched.
    if (n == 0 || text == nullptr) {
        return;
    }
    for (uint64_t i = 0; i < length; ++i) {
        text[i] = rotNChar(text[i], n);
    }
}

void unrotN(char* text, uint64_t length, int8_t n) {
    // For example, n = 3 gives a forward shift of 23, which lands each letter where a backward
    // shift of 3 would.
    rotN(text, length, static_cast<int8_t>(26 - n));
}

void unrotN(std::string& text, int8_t n) {
    const int8_t back = static_cast<int8_t>(26 - n);
    // A shift of 26 gives zero, so the text is already as it was.
    if (back == 0) {
        return;
    }
    for (char& c : text) {
        c = rotNChar(c, back);
    }
}

// For example, 125000 bytes gives 1.0.
double Mbps(int64_t bytes) { return static_cast<double>(bytes) * 8.0 / 1000000.0; }

LatencyMethod getLatencyMethod(std::string name) {
    // Only ASCII letters are lowered, so "TrimmedMean" and "MEDIAN" both match.
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (name == "min") {
        return LatencyMethodMin;
    }
    if (name == "mean") {
        return LatencyMethodMean;
    }
    if (name == "trimmedmean") {
        return LatencyMethodTrimmedMean;
    }
    if (name == "median") {
        return LatencyMethodMedian;
    }
    return LatencyMethodMean;
}

std::string getLatencyMethod(LatencyMethod method, bool meanForTrimmed) {
    switch (method) {
        case LatencyMethodMean:
            return "mean";
        case LatencyMethodTrimmedMean:
            // The camel-case name still parses back, because the parser ignores case.
            return meanForTrimmed ? "mean" : "trimmedMean";
        case LatencyMethodMin:
            return "min";
        case LatencyMethodMedian:
            return "median";
    }
    // Reached only for values outside the four enumerators.
    return "unknown";
}

bool isUrl(const std::string& text) {
    // The expression "^(http|ftp)s?://" searched with Perl-style line anchors: a match
    // may start the text or any line of it.
    static const char* const kPrefixes[] = {"http://", "https://", "ftp://", "ftps://"};
    // The start position runs up to and including the size; there the compare sees an empty
    // remainder and matches nothing.
    for (std::string::size_type start = 0; start <= text.size(); ++start) {
        const bool lineStart =
            start == 0 || text[start - 1] == '\n' || text[start - 1] == '\r' || text[start - 1] == '\f';
        if (!lineStart) {
            continue;
        }
        for (const char* prefix : kPrefixes) {
            if (text.compare(start, std::char_traits<char>::length(prefix), prefix) == 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace Kavro
