#pragma once

#include <string>

// A process's published process ID: 4 bytes of POSIX shared memory holding
// the ID as a signed 32-bit integer in host byte order, readable only by the
// same user. The owner creates the record (taking over one that a killed
// owner left behind) and removes it when it is destroyed.
class PidRecord
{
public:
    // Creates or takes over the record name and writes pid into it. Throws
    // Poco::SystemException when the record cannot be made.
    PidRecord(const std::string& name, int pid);
    ~PidRecord();

    PidRecord(const PidRecord&) = delete;
    PidRecord& operator=(const PidRecord&) = delete;

    // The ID in the record name; 0 when there is no such record or it cannot be read.
    static int read(const std::string& name);
    // Removes the record name, whoever made it.
    static void remove(const std::string& name);

private:
    std::string m_name;
};
