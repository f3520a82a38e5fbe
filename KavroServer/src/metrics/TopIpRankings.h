#pragma once

#include "admission/IpStats.h"
#include "metrics/Metrics.h"

#include <Poco/JSON/Object.h>

#include <set>
#include <string>

// The four address rankings of the metrics document, each kept to the N
// largest counts while the records are walked in ascending address order.
class TopIpRankings
{
public:
    explicit TopIpRankings(int size) : m_size(static_cast<std::size_t>(size)) {}

    void add(const std::string& ip, const IpStats::TimeSliceData& stats);

    // "established", "blocked", "connectionSeconds" and "maxConcurrent":
    // arrays of {"count", "ip"}, largest count first; among equal counts the
    // later insertion (the larger address text) first.
    void writeTo(Poco::JSON::Object& ipstats) const;

private:
    using Ranking = std::multiset<Metrics::TopIp>;

    static Poco::JSON::Array::Ptr toArray(const Ranking& ranking);

    const std::size_t m_size;
    Ranking m_established;
    Ranking m_connectionSeconds;
    Ranking m_maxConcurrent;
    Ranking m_blocked;
};
