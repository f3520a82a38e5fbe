// Command words and numbers of the line protocol outside the connection:
// the masking of secrets and escaping of client text for the log, the peer
// address as a number, the key-mixing value text and the size of a download.
// The input is one command line.
#include "app/LogText.h"
#include "http/HttpRequestValues.h"
#include "line/CommandEncryptionKey.h"
#include "connection/KavroServerConnection.h"
#include "line/LineText.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);

    const std::string masked = maskSecrets(line);
    const std::string logged = loggableInput(line);
    for (const char c : logged)
    {
        if (c < 0x20 || c > 0x7e)
            std::abort();
    }
    // The password word of an ADMIN command never reaches a log record.
    if (starts_with(line, "ADMIN ") ? masked.compare(0, 9, "ADMIN ***") != 0 : masked != line)
        std::abort();

    const uint32_t address = KavroServerConnection::convertIpToLong(line);
    if (address != 0 && std::count(line.begin(), line.end(), '.') != 3)
        std::abort();

    std::vector<unsigned char> key;
    if (CommandEncryptionKey::parse(line, key) && key.size() != 32)
        std::abort();

    const int64_t downloadSize = downloadSizeFromText(line);
    if (downloadSize < 1 || downloadSize > kMaxDownloadSize)
        std::abort();
    return 0;
}
