#pragma once

#include <string>
#include <vector>

// Joins user-agent patterns into one alternation, each wrapped in a group:
// "(a)|(b)". Matched against the whole user-agent text.
std::string blockedUserAgentExpression(const std::vector<std::string>& patterns);
