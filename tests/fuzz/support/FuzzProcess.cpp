#include "FuzzProcess.h"

#include "tls/SSLLibraryHolder.h"

#include <vector>

namespace
{
std::vector<void (*)()>& setUps()
{
    static std::vector<void (*)()> registered;
    return registered;
}
} // namespace

FuzzSetUp::FuzzSetUp(void (*setUp)())
{
    setUps().push_back(setUp);
}

// Compiled into every fuzz target: libFuzzer's own main calls this once,
// before the first input. The hold lasts until the process exits, so the
// framework's crypto and SSL initialization count never returns to zero
// between inputs, nor while a target's threads run.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    static const SSLLibraryHolder sslLibrary;
    for (void (*setUp)() : setUps())
        setUp();
    return 0;
}
