#pragma once

#include <string>
#include <vector>

// Collects error texts in the order they arrive; base of the updater and the
// downloader, which report them. Used by its owner's thread only.
class KavroErrorsContainer
{
public:
    virtual ~KavroErrorsContainer() = default;

    virtual void notifyError(const std::string& message);
    virtual void clearErrorsContainer();
    const std::vector<std::string>& getErrors() const { return m_errors; }

private:
    std::vector<std::string> m_errors;
};
