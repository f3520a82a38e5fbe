#pragma once

#include <string>
#include <vector>

class BinaryManager;
class KavroServer;

// Elects the manager and ward roles. Process supervision is not part of this
// build yet: init() takes no role and the process serves on its own.
class InstanceLocker
{
public:
    static constexpr int RETURN_CODE_UPDATE_REQUESTED = 18;

    InstanceLocker(BinaryManager& binaries, KavroServer& server) : m_binaries(binaries), m_server(server) {}

    // True when this process may go on; m_roleTaken tells whether a role was elected.
    bool init();
    bool roleTaken() const { return false; }
    bool isManager() const { return false; }
    bool isManagerActive(int) const { return false; }
    bool needsUpdate() const { return false; }
    void requestUpdate(bool) {}
    bool requestCounterpartGracefulExit(const std::string&, bool) { return false; }
    void stop() {}
    int getExitCode() const { return 0; }
    std::vector<std::string> getNewArgs(bool) const { return {}; }
    void handleSignal(int) {}

private:
    BinaryManager& m_binaries;
    KavroServer& m_server;
};
