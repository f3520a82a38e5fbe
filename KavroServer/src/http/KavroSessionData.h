#pragma once

// Attached to the HTTP session of one keep-alive connection, so that the
// connection counts at most one test of a client that sent no GUID.
struct KavroSessionData
{
    bool unidentifiedTestRecorded = false;
};
