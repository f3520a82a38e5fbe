#include "update/BinaryManager.h"

#include "app/KavroServer.h"

#include <Poco/Bugcheck.h>
#include <Poco/String.h>

void BinaryManager::init()
{
    m_serverBasename = config().getString("application.name");
    poco_assert(!m_serverBasename.empty());
    const std::string previous = getPreviousBinaryPostfix();
    if (Poco::endsWith(m_serverBasename, previous) && m_serverBasename.size() > previous.size())
        m_serverBasename.resize(m_serverBasename.size() - previous.size());

    const Poco::Path dir(config().getString("application.dir"));
    m_running = Poco::Path(dir, m_serverBasename);
    m_new = Poco::Path(dir, m_serverBasename + getNewBinaryPostfix());
    m_previous = Poco::Path(dir, m_serverBasename + getPreviousBinaryPostfix());
}
