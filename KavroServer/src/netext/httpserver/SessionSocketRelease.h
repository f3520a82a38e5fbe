#pragma once

#include <Poco/Net/HTTPSession.h>

// Lets an HTTP session go of its connection's socket when it goes out of
// scope, on every path, so that the session never closes it: the framework's
// session closes its socket as it ends, while the connection that holds
// another handle of it still has to end (and tell whoever tracks its
// lifetime) before the descriptor may be closed and its number reused.
// Declared after the session, so that it runs first.
class SessionSocketRelease
{
public:
    explicit SessionSocketRelease(Poco::Net::HTTPSession& session) : m_session(session) {}
    ~SessionSocketRelease()
    {
        try
        {
            m_session.detachSocket();
        }
        catch (...)
        {
            // Nothing may leave a destructor; the session then has no socket anyway.
        }
    }
    SessionSocketRelease(const SessionSocketRelease&) = delete;
    SessionSocketRelease& operator=(const SessionSocketRelease&) = delete;

private:
    Poco::Net::HTTPSession& m_session;
};
