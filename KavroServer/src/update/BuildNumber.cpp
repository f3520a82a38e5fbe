/*
 * Takes a build number from a program's version text and compares build numbers field by field as
 * numbers. "devbuild" wins before any parsing, and a text that cannot be parsed never wins.
 */
#include "update/BuildNumber.h"

#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <array>
#include <cctype>

namespace
{
const char* const kDevBuild = "devbuild";

// Year, month, day and time of a build number; false when the text has
// another form.
bool parse(const std::string& text, std::array<long, 4>& parts)
{
    const Poco::StringTokenizer fields(text, ".");
    if (fields.count() != 3)
        return false;
    const Poco::StringTokenizer date(fields[0], "-");
    if (date.count() != 3)
        return false;
    const std::string texts[4] = {date[0], date[1], date[2], fields[1]};
    for (std::size_t i = 0; i < 4; ++i)
    {
        // Each field must have one to eight digits, so std::stol cannot overflow even a 32-bit
        // long, and signs or spaces are refused.
        if (texts[i].empty() || texts[i].size() > 8)
            return false;
        for (char c : texts[i])
        {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
        }
        parts[i] = std::stol(texts[i]);
    }
    return !fields[2].empty();
}
} // namespace

std::string BuildNumber::fromVersionOutput(const std::string& text)
{
    const Poco::StringTokenizer words(Poco::trim(text), " \t\r\n",
                                      Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    return words.count() == 0 ? std::string() : words[words.count() - 1];
}

bool BuildNumber::atLeast(const std::string& build, const std::string& threshold)
{
    if (build == kDevBuild)
        return true;
    std::array<long, 4> ours{};
    std::array<long, 4> theirs{};
    if (!parse(build, ours) || !parse(threshold, theirs))
        return false;
    // The arrays compare lexicographically: year, then month, then day, then time. The commit is
    // never compared, so "2021-9-1.5.a" is older than "2021-10-1.0.b", and two builds that share a
    // date and time are equal.
    return ours >= theirs;
}
