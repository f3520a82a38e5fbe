#pragma once

#include <string>
#include <vector>

// Version texts of this build.
class Version
{
public:
    static std::string projectVersion();
    static std::string build();
    static std::string gitHash();
    static std::vector<std::string> versionComponents();
    static std::string majorMinor();
    static std::string majorMinorPatch();
    // "<major.minor> (<major.minor.patch>) <build>", built once.
    static const std::string& full();

    static const char* const TAGGED_BUILD_NUMBER;
};

// The text up to its second '.', or the whole text when there is no second
// '.' or when it is the last character.
std::string parseMajorMinorVersion(const std::string& text);
