#pragma once

#include <string>

// Build numbers of the form year-month-day.time.commit (for example
// 2021-11-30.2027.d3ae4c0), and "devbuild" for a developer's build, which
// counts as newer than any numbered build.
namespace BuildNumber
{
// The build number in a program's "--version" line ("<version> <build>"):
// its last word.
std::string fromVersionOutput(const std::string& text);

// Whether build is "devbuild" or a build number not older than threshold;
// dates and times compare as numbers, never as texts. A text that is not a
// build number is older than every threshold.
bool atLeast(const std::string& build, const std::string& threshold);
} // namespace BuildNumber
