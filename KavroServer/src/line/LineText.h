#pragma once

#include "app/LogText.h"

#include <string>

// Text helpers of the line protocol and its log records.

// True when text begins with prefix, byte for byte; an empty prefix always matches.
bool starts_with(const std::string& text, const std::string& prefix);


// The line as it may be logged: the password word of an ADMIN command is
// replaced by "***"; any other line is returned unchanged.
std::string maskSecrets(const std::string& line);

// The line masked and escaped, for the "Input: " and "Last Input: " records.
std::string loggableInput(const std::string& line);
