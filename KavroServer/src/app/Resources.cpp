/*
 * Looks one built-in file up by name in the table from all() and returns a copy of its contents.
 */
#include "app/Resources.h"

#include <Poco/Exception.h>

namespace Resources
{
std::string get(const std::string& name)
{
    const auto& table = all();
    const auto entry = table.find(name);
    if (entry == table.end())
        throw Poco::NotFoundException("Resource '" + name + "' is not built in");
    return entry->second;
}
} // namespace Resources
