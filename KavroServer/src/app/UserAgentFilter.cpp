/*
 * Each pattern is wrapped in parentheses and the groups are joined with '|'; an empty list gives
 * an empty expression.
 */
#include "app/UserAgentFilter.h"

std::string blockedUserAgentExpression(const std::vector<std::string>& patterns)
{
    std::string expression;
    for (const auto& pattern : patterns)
    {
        if (!expression.empty())
            expression += '|';
        expression += '(' + pattern + ')';
    }
    return expression;
}
