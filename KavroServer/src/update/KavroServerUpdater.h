#pragma once

#include "app/KavroErrorsContainer.h"

#include <Poco/BasicEvent.h>
#include <Poco/Event.h>

class BinaryManager;
class KavroServer;

// Checks for, downloads and hands over updates. Not part of this build yet:
// automatic updates report themselves disabled and start() refuses.
class KavroServerUpdater : public KavroErrorsContainer
{
public:
    enum ServerUpdateState
    {
        IDLE = 0,
        STARTED = 1,
        DOWNLOADING = 2,
        AUTHENTICATED = 3,
        UNPACKED = 4,
        UPDATE_READY = 5,
        DOWNLOAD_FAILED = 6,
        UNPACKING_FAILED = 7,
        AUTHENTICATION_FAILED = 8,
        ERRORS_DOCUMENT_NOT_SENT = 9
    };

    KavroServerUpdater(BinaryManager& binaries, Poco::Event& wake) : m_binaries(binaries), m_wake(wake) {}

    void initialize(KavroServer& server);
    bool isAutoUpdatesEnabled() const { return false; }
    Poco::BasicEvent<ServerUpdateState>& getStateChangedEvent() { return m_stateChanged; }
    bool start();
    void stop() {}

private:
    BinaryManager& m_binaries;
    Poco::Event& m_wake;
    Poco::BasicEvent<ServerUpdateState> m_stateChanged;
};
