#pragma once

// Update keys and signatures made at run time with the openssl tool, in a
// temporary directory removed at the end.

#include "tls_test_support.h"

#include <Poco/TemporaryFile.h>

#include <string>

namespace update_test
{

class SigningKeys
{
public:
    // Two RSA key pairs of the given size: "update" and "other".
    explicit SigningKeys(int bits = 3072)
    {
        m_dir.createDirectories();
        ok = make("update", bits) && make("other", bits);
    }

    std::string privateKey(const std::string& name) const { return m_dir.path() + "/" + name + ".key"; }
    std::string publicKey(const std::string& name) const { return m_dir.path() + "/" + name + ".pub"; }

    // Signs the file with the named key over the digest ("sha256", "sha1")
    // into signatureFile.
    bool sign(const std::string& file, const std::string& signatureFile, const std::string& digest = "sha256",
              const std::string& name = "update") const
    {
        return tls_test::run("openssl dgst -" + digest + " -sign " + privateKey(name) + " -out " + signatureFile + " " +
                             file);
    }

    bool ok = false;

private:
    bool make(const std::string& name, int bits)
    {
        return tls_test::run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) +
                             " -out " + privateKey(name)) &&
               tls_test::run("openssl pkey -in " + privateKey(name) + " -pubout -out " + publicKey(name));
    }

    Poco::TemporaryFile m_dir;
};

} // namespace update_test
