#pragma once

// A certificate authority and server certificates made at run time with the
// openssl command-line tool, in a temporary directory removed at the end.

#include <Poco/Crypto/RSAKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Net/Context.h>
#include <Poco/Path.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tls/TLSCertificateChain.h"

namespace tls_test
{

inline std::string readFile(const std::string& path)
{
    Poco::FileInputStream in(path);
    std::string text;
    Poco::StreamCopier::copyToString(in, text);
    return text;
}

inline void writeFile(const std::string& path, const std::string& text)
{
    Poco::FileOutputStream out(path);
    out << text;
}

// Runs a shell command quietly; false when it fails.
inline bool run(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class TestPki
{
public:
    TestPki()
    {
        m_dir.createDirectories();
        const std::string d = dir();
        ok = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=KavroTestCA -keyout " + d +
                 "/ca.key -out " + d + "/ca.pem");
    }

    std::string dir() const { return m_dir.path(); }
    std::string caFile() const { return dir() + "/ca.pem"; }

    // Makes <name>.key and <name>.pem: a certificate for the DNS name (and
    // 127.0.0.1) signed by the test CA, or self-signed when selfSigned.
    bool makeServerCertificate(const std::string& name, const std::string& dnsName, bool selfSigned = false)
    {
        const std::string d = dir();
        const std::string ext = d + "/" + name + ".ext";
        writeFile(ext, "subjectAltName=DNS:" + dnsName + ",IP:127.0.0.1\n");
        if (selfSigned)
            return run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + dnsName + " -addext subjectAltName=DNS:" +
                       dnsName + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name + ".pem");
        return run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + dnsName + " -keyout " + d + "/" + name +
                   ".key -out " + d + "/" + name + ".csr") &&
               run("openssl x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
                   "/ca.key -CAcreateserial -extfile " + ext + " -out " + d + "/" + name + ".pem");
    }

    std::string keyFile(const std::string& name) const { return dir() + "/" + name + ".key"; }
    std::string certFile(const std::string& name) const { return dir() + "/" + name + ".pem"; }

    // The SHA-1 fingerprint as the openssl tool prints it, lowercase.
    std::string opensslFingerprint(const std::string& name) const
    {
        const std::string out = dir() + "/" + name + ".fp";
        if (!run("openssl x509 -noout -fingerprint -sha1 -in " + certFile(name) + " -out " + out))
            return "";
        std::string text = readFile(out);
        text = text.substr(text.find('=') + 1);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    TLSCertificateChain chain(const std::string& description, const std::string& keyName, const std::string& certName) const
    {
        return TLSCertificateChain(description,
                                   boost::make_shared<Poco::Crypto::RSAKey>("", keyFile(keyName)),
                                   boost::make_shared<Poco::Crypto::X509Certificate>(certFile(certName)));
    }

    bool ok = false;

private:
    Poco::TemporaryFile m_dir;
};

// A fixture with a server context (a fresh certificate for "localhost") and
// a client context that verifies nothing, over loopback.
class LoopbackTlsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pki.ok);
        ASSERT_TRUE(pki.makeServerCertificate("server", "localhost"));
        serverContext = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, pki.keyFile("server"),
                                               pki.certFile("server"), "", Poco::Net::Context::VERIFY_NONE);
        clientContext = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
    }

    TestPki pki;
    Poco::Net::Context::Ptr serverContext;
    Poco::Net::Context::Ptr clientContext;
};

} // namespace tls_test
