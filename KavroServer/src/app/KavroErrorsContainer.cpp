#include "app/KavroErrorsContainer.h"

#include "app/KavroServer.h"

void KavroErrorsContainer::notifyError(const std::string& message)
{
    m_errors.push_back(message);
    logger().error(message);
}

void KavroErrorsContainer::clearErrorsContainer()
{
    m_errors.clear();
}
