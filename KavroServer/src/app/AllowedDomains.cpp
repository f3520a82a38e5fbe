/*
 * Turns the configured domain list into access-policy domain patterns and renders them as a
 * cross-domain policy document; built-in patterns the configuration does not name are appended
 * after the configured ones.
 */
#include "app/AllowedDomains.h"

#include "app/Config.h"

#include <Poco/Format.h>

#include <algorithm>
#include <map>

// Reserved names: these never resolve to a real service.
const std::vector<std::string> kBuiltInDomains = {"*.kavro.example", "*.kavro-corp.example", "*.kavro-custom.example"};

std::vector<std::string> buildAllowedDomains(const std::string& configured, bool excludeDefaultDomains)
{
    // Each built-in pattern maps to whether it still needs appending; a configured item equal to
    // it, or "*", clears the flag.
    std::map<std::string, bool> addAtEnd;
    for (const auto& domain : kBuiltInDomains)
        addAtEnd[domain] = !excludeDefaultDomains;

    std::vector<std::string> result;
    for (const auto& item : Config::splitList(configured))
    {
        // For example, "=a.b, c.d, *.e" gives "a.b", "*.c.d", "*.e", followed by the built-ins
        // still flagged.
        std::string used;
        if (item[0] == '=')
            used = item.substr(1);
        else if (item == "*")
        {
            for (auto& entry : addAtEnd)
                entry.second = false;
            used = item;
        }
        else if (item[0] == '*')
            used = item;
        else
            used = "*." + item;
        result.push_back(used);
        // A configured item equal to a built-in pattern is therefore never listed twice.
        const auto builtIn = addAtEnd.find(used);
        if (builtIn != addAtEnd.end())
            builtIn->second = false;
    }
    // std::map iterates in ascending byte order of the domain texts.
    for (const auto& entry : addAtEnd)
    {
        if (entry.second)
            result.push_back(entry.first);
    }
    return result;
}

std::string crossDomainPolicy(const std::vector<std::string>& domains, const std::string& ports)
{
    std::string text = "<cross-domain-policy>\n";
    for (const auto& domain : domains)
        text += Poco::format("<allow-access-from domain=\"%s\" to-ports=\"%s\"/>\n", domain, ports);
    text += "</cross-domain-policy>";
    return text;
}
