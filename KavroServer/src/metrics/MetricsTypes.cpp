/*
 * Defines the SettingDefn constructors and the table of kernel TCP settings that
 * Metrics::buildTcpStats reads. Scalar rows use the three-argument constructor and leave fields
 * and separators empty; vector rows name and type each part and give its separator characters.
 */
#include "metrics/MetricsTypes.h"

using MetricsTypes::SettingType;

SettingDefn::SettingDefn(std::string name_, SettingType type_, std::string path_)
    : name(std::move(name_)), type(type_), path(std::move(path_))
{
}

SettingDefn::SettingDefn(std::string name_, SettingType type_, std::string path_, Fields fields_,
                         std::string separators_)
    : name(std::move(name_))
    , type(type_)
    , path(std::move(path_))
    , fields(std::move(fields_))
    , separators(std::move(separators_))
{
}

namespace
{
// The three tab-separated integers of tcp_rmem and tcp_wmem, in the order the kernel writes them:
// minimum, default, maximum.
const SettingDefn::Fields kMinDefaultMax = {
    {"min", SettingType::Integer}, {"default", SettingType::Integer}, {"max", SettingType::Integer}};
} // namespace

// readSettings reads and sets the members in this order. The available-congestion-control list is
// kept as one string.
const std::vector<SettingDefn> TCP_SETTINGS = {
    {"congestionControl", SettingType::String, "/proc/sys/net/ipv4/tcp_congestion_control"},
    {"availableCongestionControl", SettingType::String, "/proc/sys/net/ipv4/tcp_available_congestion_control"},
    {"windowScaling", SettingType::Boolean, "/proc/sys/net/ipv4/tcp_window_scaling"},
    {"rmem", SettingType::Vector, "/proc/sys/net/ipv4/tcp_rmem", kMinDefaultMax, "\t"},
    {"wmem", SettingType::Vector, "/proc/sys/net/ipv4/tcp_wmem", kMinDefaultMax, "\t"},
};
