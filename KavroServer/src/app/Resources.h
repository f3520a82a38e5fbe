#pragma once

#include <map>
#include <string>

// Built-in data compiled into the program from KavroServer/resources: file
// name to file contents.
namespace Resources
{
const std::map<std::string, std::string>& all();

// The contents of one built-in file; throws Poco::NotFoundException when the
// program holds no file of that name.
std::string get(const std::string& name);
} // namespace Resources
