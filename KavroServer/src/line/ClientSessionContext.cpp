#include "line/ClientSessionContext.h"

#include "app/KavroServer.h"

void ClientSessionContext::recordUniqueTest()
{
    if (!m_counted)
    {
        m_counted = true;
        m_server.recordUniqueTest();
    }
}
