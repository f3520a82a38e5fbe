/*
 * Holds the compiled-in version and build texts and derives dotted version forms from them.
 * versionComponents splits the project version at dots, dropping empty parts; majorMinor and
 * majorMinorPatch rejoin the first two or three, and full joins both with the build text once, on
 * first use.
 */
#include "app/Version.h"

#include <Poco/Format.h>
#include <Poco/StringTokenizer.h>

namespace
{
#define KAVRO_PROJECT_VERSION "2.9.2.9"
// A build may be given its own commit and build texts on the compiler's
// command line.
#ifndef KAVRO_GIT_HASH
#define KAVRO_GIT_HASH "d3ae4c0"
#endif
#ifndef KAVRO_BUILD
#define KAVRO_BUILD "2021-11-30.2027." KAVRO_GIT_HASH
#endif

// A missing part reads as empty text, so a version with fewer parts still formats, as "1." for a
// bare "1".
std::string component(const std::vector<std::string>& parts, std::size_t index)
{
    return index < parts.size() ? parts[index] : std::string();
}
} // namespace

// The adjacent literals join into one constant string at compile time.
const char* const Version::TAGGED_BUILD_NUMBER = "KavroServer build number:" KAVRO_BUILD;

std::string Version::projectVersion() { return KAVRO_PROJECT_VERSION; }
std::string Version::build() { return KAVRO_BUILD; }
std::string Version::gitHash() { return KAVRO_GIT_HASH; }

std::vector<std::string> Version::versionComponents()
{
    Poco::StringTokenizer parts(projectVersion(), ".", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    return std::vector<std::string>(parts.begin(), parts.end());
}

std::string Version::majorMinor()
{
    const auto parts = versionComponents();
    return Poco::format("%s.%s", component(parts, 0), component(parts, 1));
}

std::string Version::majorMinorPatch()
{
    const auto parts = versionComponents();
    return Poco::format("%s.%s.%s", component(parts, 0), component(parts, 1), component(parts, 2));
}

const std::string& Version::full()
{
    // Built once on the first call and shared by later ones.
    static const std::string text = Poco::format("%s (%s) %s", majorMinor(), majorMinorPatch(), build());
    return text;
}

std::string parseMajorMinorVersion(const std::string& text)
{
    // Example: "1.4.7" gives "1.4"; "1", "1.4" and "1.4." are returned whole.
    const auto first = text.find('.');
    if (first == std::string::npos)
        return text;
    const auto second = text.find('.', first + 1);
    if (second == std::string::npos || second + 1 == text.size())
        return text;
    return text.substr(0, second);
}
