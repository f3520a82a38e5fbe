#pragma once
// PLACEHOLDER until the HTTP work lands.
#include <string>
#include <vector>

class CorsHeaderGenerator
{
public:
    explicit CorsHeaderGenerator(const std::vector<std::string>& domains) : m_domains(domains) {}

private:
    std::vector<std::string> m_domains;
};
