// Client policy and payload: allowed domains, the cross-domain policy text,
// the blocked user-agent filter and the download block.
#include "app/KavroServer.h"

#include "app/AllowedDomains.h"
#include "app/LogText.h"

#include <Poco/Format.h>
#include <Poco/String.h>

std::vector<std::string> g_BlockedUserAgents = {
    "libcurl-.*", "AndroidRatesonde", "Wi-Fi Maximiser", "RATESONDE_CLIENT", "Python-urllib",
    "ubnt-test",  "check_http",       "curl/.*",         "LuaSocket.*",
};

std::string KavroServer::crossDomain;

namespace
{
// Two mebibytes (2 × 1024 × 1024) of payload, kept in static storage and served through
// g_downloadBuffer.
constexpr int64_t kDownloadBlockSize = 2097152;
char s_downloadBlock[kDownloadBlockSize];
} // namespace

const char* g_downloadBuffer = s_downloadBlock;
const int64_t g_downloadBufferSize = kDownloadBlockSize;
std::string g_kavroApiUrl;

std::vector<std::string> KavroServer::generateAllowedDomains()
{
    return buildAllowedDomains(config().getString("KavroServer.allowedDomains", "*"),
                               config().getBool("KavroServer.excludeDefaultDomains", false));
}

void KavroServer::generateCrossDomainPolicy(std::vector<std::string>& domains)
{
    std::vector<std::string> ports;
    for (unsigned port : readTcpPortsFromConfig())
        ports.push_back(std::to_string(port));
    // Ports are joined with commas; for example, {80, 8080} gives "80,8080". The text is appended,
    // so each call adds another policy after any earlier one.
    crossDomain += crossDomainPolicy(domains, Poco::cat(std::string(","), ports.begin(), ports.end()));
}

bool KavroServer::isUserAgentAllowed(const std::string& userAgent)
{
    // With no blocked pattern compiled, every user agent is allowed.
    if (m_blockedUserAgents.empty())
        return true;
    // The whole user agent must match the pattern; a match on only part of it does not block.
    if (boost::regex_match(userAgent, m_blockedUserAgents))
    {
        poco_trace_f1(logger(), "Blocked request from userAgent %s.", escapeForLog(userAgent));
        return false;
    }
    return true;
}

void KavroServer::generateDownloadData()
{
    poco_information_f1(logger(), "Generating %?d bytes of download data", g_downloadBufferSize);
    // Each byte is 32 plus next() modulo 96, so it lies in 32..127; for example, next() = 200
    // gives 200 % 96 = 8, which is byte 40.
    for (int64_t i = 0; i < g_downloadBufferSize; ++i)
        s_downloadBlock[i] = static_cast<char>(32 + m_random.next() % 96);
    static const char kPrefix[] = "DOWNLOAD ";
    // Copies only the nine visible characters, without the terminator, over the first random
    // bytes.
    std::copy(kPrefix, kPrefix + 9, s_downloadBlock);
}
