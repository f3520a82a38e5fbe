#pragma once

#include <string>
#include <vector>

// The three wildcard domains of the maker that are always granted access
// unless excluded or overridden by "*".
extern const std::vector<std::string> kBuiltInDomains;

// Builds the allowed-domain list from the configured text: "=d" is used as an
// exact domain, "*..." unchanged, anything else as "*." + item; "*" alone
// drops the built-in domains, which are otherwise appended at the end.
std::vector<std::string> buildAllowedDomains(const std::string& configured, bool excludeDefaultDomains);

// The cross-domain policy document for the domains and the port text.
std::string crossDomainPolicy(const std::vector<std::string>& domains, const std::string& ports);
