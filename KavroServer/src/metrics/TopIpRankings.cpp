/*
 * Keeps bounded top-N rankings while IpStats records are fed in one at a time. Each add inserts
 * into ascending multisets and, when one grows past m_size, drops its first and smallest entry;
 * writeTo then writes each ranking from largest to smallest.
 */
#include "metrics/TopIpRankings.h"

#include <Poco/JSON/Array.h>

void TopIpRankings::add(const std::string& ip, const IpStats::TimeSliceData& stats)
{
    // A multiset puts a new entry after existing equal counts, so among ties the earliest
    // insertion sits first and is dropped first. With size 2 and counts 5, 3, 5, the set {3,5,5}
    // loses the 3.
    m_established.emplace(ip, static_cast<int>(stats.connections));
    m_connectionSeconds.emplace(ip, static_cast<int>(stats.totalSeconds));
    m_maxConcurrent.emplace(ip, static_cast<int>(stats.maxConcurrent));
    // The three rankings above always hold the same addresses.
    if (m_established.size() > m_size)
    {
        // The three rankings grow together, so the size of one decides the trim for all three.
        for (Ranking* ranking : {&m_established, &m_connectionSeconds, &m_maxConcurrent})
            ranking->erase(ranking->begin());
    }
    if (stats.attempts > stats.connections)
    {
        // An address with 12 attempts and 9 connections ranks with a count of 3.
        m_blocked.emplace(ip, static_cast<int>(stats.attempts - stats.connections));
        if (m_blocked.size() > m_size)
            m_blocked.erase(m_blocked.begin());
    }
}

void TopIpRankings::writeTo(Poco::JSON::Object& ipstats) const
{
    ipstats.set("established", toArray(m_established));
    ipstats.set("blocked", toArray(m_blocked));
    ipstats.set("connectionSeconds", toArray(m_connectionSeconds));
    ipstats.set("maxConcurrent", toArray(m_maxConcurrent));
}

Poco::JSON::Array::Ptr TopIpRankings::toArray(const Ranking& ranking)
{
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    for (auto it = ranking.rbegin(); it != ranking.rend(); ++it)
    {
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
        entry->set("count", it->count);
        entry->set("ip", it->ip);
        array->add(entry);
    }
    return array;
}
