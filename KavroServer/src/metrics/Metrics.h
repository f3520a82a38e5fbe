#pragma once

#include "metrics/MetricsTypes.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <cstdint>
#include <string>
#include <vector>

class KavroServer;

// The metrics document: one JSON object describing the host, the server
// process, the network side, the test counters and the busiest client
// addresses, built on demand from the kernel's text files and the server's
// counters. Building one starts a new period of the sent and received byte
// counts ("ratesonde"), so each document covers the time since the previous.
class Metrics
{
public:
    // One entry of an address ranking; rankings order entries by count only,
    // so equal counts keep the order in which they were inserted.
    struct TopIp
    {
        TopIp(std::string ipText, int countValue);
        bool operator<(const TopIp& other) const { return count < other.count; }

        std::string ip;
        uint32_t count;
    };

    explicit Metrics(KavroServer* server) : m_server(server) {}
    virtual ~Metrics() = default;

    Poco::JSON::Object::Ptr getCurrentMetrics() const;

    Poco::JSON::Object::Ptr buildSystemStats() const;
    Poco::JSON::Object::Ptr buildProcessStats() const;
    Poco::JSON::Object::Ptr buildNetworkStats() const;
    Poco::JSON::Object::Ptr buildRatesondeStats() const;
    Poco::JSON::Object::Ptr buildIpStats() const;
    Poco::JSON::Array::Ptr buildListeningAddresses() const;
    // The kernel TCP settings of the table; an empty object when none could be read.
    Poco::JSON::Object::Ptr buildTcpStats() const;
    static Poco::JSON::Object::Ptr buildTcpStats(const std::vector<SettingDefn>& table);
    Poco::JSON::Object::Ptr parseStringAsVector(const std::string& text, const SettingDefn::Fields& fields,
                                                const std::string& separators) const;

private:
    void parseCpuinfo(Poco::JSON::Object::Ptr system) const;
    void parseLoadAvg(Poco::JSON::Object::Ptr system) const;
    void parseLimits(Poco::JSON::Object::Ptr limits) const;
    void parseSelfStatus(Poco::JSON::Object::Ptr process) const;
    void parseSelfStatm(Poco::JSON::Object::Ptr process) const;

    KavroServer* m_server;
};
