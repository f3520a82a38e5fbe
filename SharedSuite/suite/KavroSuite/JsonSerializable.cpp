/*
 * Writes a property tree as compact JSON, then removes the quotes that the tree writer puts around
 * booleans and unsigned decimal values. propertyTreeToJson scans the written text once. At each
 * position it tries the match starts that the pattern allows, and quotedLiteralLength checks the
 * literal after the opening quote. Unchanged runs between matches are copied in bulk from the last
 * copied position.
 */
#include "KavroSuite/JsonSerializable.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

namespace Kavro {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// A line start is position 0 or the position right after a newline, carriage return or form feed.
// A vertical tab does not start a line, though isSpace skips it.
bool isLineStart(const std::string& s, std::string::size_type at) {
    return at == 0 || s[at - 1] == '\n' || s[at - 1] == '\r' || s[at - 1] == '\f';
}

// Length of the literal true, false, digits or digits.digits at `at`, when a quote follows
// it; 0 otherwise.
std::string::size_type quotedLiteralLength(const std::string& s, std::string::size_type at) {
    for (const char* word : {"true", "false"}) {
        const std::string::size_type length = std::char_traits<char>::length(word);
        if (s.compare(at, length, word) == 0 && at + length < s.size() && s[at + length] == '"') {
            return length;
        }
    }
    std::string::size_type i = at;
    while (i < s.size() && isDigit(s[i])) {
        ++i;
    }
    if (i == at) {
        return 0;
    }
    // A dot counts only when a digit follows it. For 12.5" the length is 4; for 12." the result is
    // 0, because the character after the digits is a dot, not a quote.
    if (i + 1 < s.size() && s[i] == '.' && isDigit(s[i + 1])) {
        ++i;
        while (i < s.size() && isDigit(s[i])) {
            ++i;
        }
    }
    return (i < s.size() && s[i] == '"') ? i - at : 0;
}

}  // namespace

// Replaces every match of
//   ([\[:,] ?|^\s*)"(true|false|([0-9]+(\.[0-9]+)?))"
// (leftmost first, without overlap, "^" at every line start) by its two groups, that is
// drops the quotes around the literal.
std::string propertyTreeToJson(const boost::property_tree::ptree& tree) {
    std::ostringstream out;
    // Passing false selects compact output, without indentation or newlines.
    boost::property_tree::write_json(out, tree, false);
    const std::string json = out.str();

    std::string result;
    result.reserve(json.size());
    std::string::size_type copied = 0;
    std::string::size_type start = 0;
    while (start < json.size()) {
        // Candidate openings of the literal's quote for a match starting here.
        std::string::size_type quotes[3];
        int candidates = 0;
        const char c = json[start];
        // After [, : or , the position behind an optional space is tried first, matching the
        // greedy " ?" of the pattern.
        if (c == '[' || c == ':' || c == ',') {
            if (start + 1 < json.size() && json[start + 1] == ' ') {
                quotes[candidates++] = start + 2;
            }
            quotes[candidates++] = start + 1;
        }
        // Like \s*, the whitespace skip may run across newlines, so k can land several lines
        // further on.
        if (isLineStart(json, start)) {
            std::string::size_type k = start;
            while (k < json.size() && isSpace(json[k])) {
                ++k;
            }
            quotes[candidates++] = k;
        }
        bool matched = false;
        for (int i = 0; i < candidates && !matched; ++i) {
            const std::string::size_type quote = quotes[i];
            if (quote >= json.size() || json[quote] != '"') {
                continue;
            }
            const std::string::size_type length = quotedLiteralLength(json, quote + 1);
            if (length == 0) {
                continue;
            }
            // Example: for {"a":"12"} the match starts at the colon, so {"a": is copied, then 12,
            // and scanning resumes after the closing quote. The result is {"a":12}.
            result.append(json, copied, quote - copied);
            result.append(json, quote + 1, length);
            start = copied = quote + 1 + length + 1;
            matched = true;
        }
        if (!matched) {
            ++start;
        }
    }
    // Appends the text after the last match, or the whole text when nothing matched.
    result.append(json, copied, std::string::npos);
    return result;
}

}  // namespace Kavro
