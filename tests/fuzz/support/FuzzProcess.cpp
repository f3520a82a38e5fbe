#include "FuzzProcess.h"

#include "tls/SSLLibraryHolder.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
std::vector<FuzzSetUp*>& setUps()
{
    static std::vector<FuzzSetUp*> registered;
    return registered;
}
} // namespace

FuzzSetUp::FuzzSetUp(void (*setUp)()) : m_setUp(setUp)
{
    setUps().push_back(this);
}

void FuzzSetUp::requireDone() const
{
    if (m_done)
        return;
    std::fputs("fuzz target set-up did not run before the first input\n", stderr);
    std::abort();
}

int runFuzzSetUps()
{
    for (FuzzSetUp* setUp : setUps())
    {
        setUp->m_setUp();
        setUp->m_done = true;
    }
    return 0;
}

// Compiled into every fuzz target: libFuzzer's own main calls this once,
// before the first input. The hold lasts until the process exits, so the
// framework's crypto and SSL initialization count never returns to zero
// between inputs, nor while a target's threads run.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    static const SSLLibraryHolder sslLibrary;
    return runFuzzSetUps();
}
