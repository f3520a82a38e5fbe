// Decoding of received lines in the three forms of the line protocol, with
// the transport escaping of the encrypted form. Each LF-separated piece of
// the input is one received line of one connection, in order; the first
// decides the form. Also checks that transport escaping round-trips and that
// an encrypted reply carries exactly one LF, at its end.
#include "line/AESEncryptor.h"
#include "line/CommandEncryptionKey.h"

#include "KavroSuite/CommandEncryption.h"

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;

Bytes mixingValue()
{
    Bytes mixing;
    CommandEncryptionKey::parse(CommandEncryptionKey::DEFAULT_VALUE, mixing);
    return mixing;
}
const Bytes kMixing = mixingValue();
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Bytes input(data, data + size);

    Bytes escaped = Kavro::CommandEncryptor::transportEncode(input);
    if (escaped.empty() || escaped.back() != '\n')
        std::abort();
    for (std::size_t i = 0; i + 1 < escaped.size(); ++i)
    {
        if (escaped[i] == '\n' || escaped[i] == '\r' || escaped[i] == 0)
            std::abort();
    }
    Kavro::CommandEncryptor::transportDecode(escaped);
    if (escaped != input)
        std::abort();

    Kavro::CommandEncryptor codec(boost::make_shared<AESEncryptor>(), boost::shared_ptr<Kavro::IThreadFactory>(),
                                  1u, kMixing);
    std::size_t start = 0;
    while (start <= size)
    {
        std::size_t end = start;
        while (end < size && data[end] != '\n')
            ++end;
        const std::string text = codec.deobfuscate(Bytes(data + start, data + end), true);
        if (codec.isEncrypted() && text.size() > end - start)
            std::abort();
        start = end + 1;
    }

    const std::string reply = "OK 1 2\n";
    const Bytes encoded = codec.obfuscate(reply.data(), reply.size(), true);
    if (codec.isEncrypted())
    {
        for (std::size_t i = 0; i + 1 < encoded.size(); ++i)
        {
            if (encoded[i] == '\n')
                std::abort();
        }
        if (encoded.empty() || encoded.back() != '\n')
            std::abort();
    }
    return 0;
}
