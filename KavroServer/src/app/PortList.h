#pragma once

#include <functional>
#include <set>
#include <string>

// One rejected item of a configured port list.
struct PortListIssue
{
    enum Kind
    {
        NotANumber,
        OutOfRange
    };
    Kind kind;
    std::string item;
    unsigned number;
};

// Adds every valid port (1..65535) of a ",;"-separated list to ports; each
// rejected item is reported through onIssue.
void parsePortList(const std::string& text, std::set<unsigned>& ports,
                   const std::function<void(const PortListIssue&)>& onIssue);
