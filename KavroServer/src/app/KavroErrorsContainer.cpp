/*
 * Keeps error texts in arrival order behind one mutex; getErrors hands back a copy, so callers
 * never hold the lock.
 */
#include "app/KavroErrorsContainer.h"

#include "app/KavroServer.h"

void KavroErrorsContainer::notifyError(const std::string& message)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.push_back(message);
    }
    // Logged after the lock is released, so other reporting threads wait only for the push and not
    // for the log channel.
    logger().error(message);
}

void KavroErrorsContainer::clearErrorsContainer()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errors.clear();
}

std::vector<std::string> KavroErrorsContainer::getErrors() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
}
