#include "app/KavroServer.h"
#include "app/ProcessSignals.h"
#include "tls/SSLLibraryHolder.h"

#include <Poco/Exception.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>

int main(int argc, char** argv)
{
    // Block the termination signals before any thread exists, so that only
    // the main thread ever takes them.
    ProcessSignals::blockTerminationSignals();
    // A peer that went away is an error result of the send, never a signal.
    std::signal(SIGPIPE, SIG_IGN);
    try
    {
        // Made before the server and its threads, ended after them.
        const SSLLibraryHolder sslLibrary;
        auto server = std::make_unique<KavroServer>();
        return server->run(argc, argv);
    }
    catch (const Poco::Exception& exc)
    {
        std::printf("Application failed to start: %s\n", exc.displayText().c_str());
    }
    catch (const std::exception& exc)
    {
        std::printf("Application failed to start: %s\n", exc.what());
    }
    catch (...)
    {
        std::printf("Application failed to start: unknown error\n");
    }
    std::fflush(stdout);
    return Poco::Util::Application::EXIT_SOFTWARE;
}
