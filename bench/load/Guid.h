#pragma once

#include <string>

namespace kavro_load
{
// A random test GUID in the 36-character UUID text form.
std::string randomGuid();
} // namespace kavro_load
