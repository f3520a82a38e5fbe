#pragma once

#include <mutex>
#include <string>
#include <vector>

// Collects error texts in the order they arrive; base of the updater and the
// downloader, which report them. Safe to use from several threads: the
// download threads report into the updater's list while it waits.
class KavroErrorsContainer
{
public:
    virtual ~KavroErrorsContainer() = default;

    virtual void notifyError(const std::string& message);
    virtual void clearErrorsContainer();
    std::vector<std::string> getErrors() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_errors;
};
