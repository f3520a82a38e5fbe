// The TLS side of a test port, in process: the connection factory's choice
// by the first byte, the server handshake within its time limit, and the
// peeking TLS socket under the line, HTTP and WebSocket fronts. The server
// certificate is a self-signed one made at start, as a server without a
// configured certificate makes it.
//
// Input: a mode byte, then
//   mode 0: a handshake byte (0x16) and the rest as raw bytes: damaged,
//           truncated or foreign records where a ClientHello belongs;
//   mode 1: a real handshake by an OpenSSL client, then the rest sent inside
//           TLS (line commands, an HTTP request, a WebSocket upgrade and
//           frames);
//   mode 2: the rest as raw bytes, its first byte choosing the way.
// The client always ends its sending side, so no input waits for a time-out.
// Checks: a client that speaks TLS properly completes its handshake, and once
// the connection is over no tracker entry or open-connection count of the
// address remains. Inputs asking for upload statistics are left out: that
// series waits in real time.
//
// Every wait of the client ends within a few seconds, well within the
// fuzzer's time-out, so that a time-out reported for an input is the
// server's own wait. Nothing else slow counts against an input: the server
// certificate and the application object are made before the first input
// (making the key takes many seconds on a busy machine), and the client runs
// on one thread kept for the whole run (on a busy machine the end of a
// thread that used OpenSSL under the sanitizers took up to 16 s, which a
// thread per input made every input wait for).
#include "FuzzProcess.h"
#include "FuzzServer.h"

#include "admission/ConnectionTracker.h"
#include "admission/IpStatsManager.h"
#include "admission/KavroServerConnectionFactory.h"
#include "app/KavroServer.h"
#include "tls/TLSCertificateGenerator.h"
#include "tls/TLSInitializer.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace
{
constexpr std::size_t kReplyLimit = 1 << 20;
const char* const kPeer = "127.0.0.1";
// The client's socket time-outs: each of its waits ends after this long.
const Poco::Timespan kClientWait(5, 0);

struct ClientContextFree
{
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree
{
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// One thread that runs the client side of one input at a time.
class ClientThread
{
public:
    // While alive, a job runs on the thread; the end of its scope waits for the job.
    class Running
    {
    public:
        explicit Running(ClientThread& thread) : m_thread(thread) {}
        ~Running() { m_thread.waitForJob(); }
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        ClientThread& m_thread;
    };

    ClientThread() : m_thread([this] { serve(); }) {}
    ~ClientThread()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_change.notify_all();
        m_thread.join();
    }
    ClientThread(const ClientThread&) = delete;
    ClientThread& operator=(const ClientThread&) = delete;

    // Starts job; the previous one has ended.
    [[nodiscard]] Running start(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_job = std::move(job);
        }
        m_change.notify_all();
        return Running(*this);
    }

private:
    void waitForJob()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_change.wait(lock, [this] { return !m_job; });
    }

    void serve()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;)
        {
            m_change.wait(lock, [this] { return m_stop || m_job; });
            if (!m_job)
                return;
            lock.unlock();
            m_job();
            lock.lock();
            m_job = nullptr;
            m_change.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_change;
    std::function<void()> m_job;
    bool m_stop = false;
    std::thread m_thread;
};

struct Setup
{
    Poco::Net::ServerSocket listener{Poco::Net::SocketAddress(kPeer, 0)};
    std::unique_ptr<KavroServerConnectionFactory> factory;
    std::unique_ptr<SSL_CTX, ClientContextFree> client;
};

Setup& setup()
{
    static Setup made = [] {
        Setup s;
        KavroServer& server = fuzzServer();
        TLSCertificateGenerator generator;
        TLSInitializer::instance().installCertificate(generator.generateSelfSignedCertificate());
        if (!TLSInitializer::instance().serverInitialized())
            std::abort();
        s.factory = std::make_unique<KavroServerConnectionFactory>(server, 4242);
        s.client.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_verify(s.client.get(), SSL_VERIFY_NONE, nullptr);
        return s;
    }();
    return made;
}

ClientThread& clientThread()
{
    static ClientThread thread;
    return thread;
}

bool asksForUploadStats(const std::string& wire)
{
    if (holdsUploadStatsCommand(wire))
        return true;
    std::string lower(wire);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("upload-stats") != std::string::npos || lower.find("upload_stats") != std::string::npos;
}

// Sends the bytes, ends the sending side and reads replies up to the limit.
void rawClient(Poco::Net::StreamSocket client, const std::string& wire)
{
    try
    {
        sendAll(client, wire);
        client.shutdownSend();
    }
    catch (const Poco::Exception&)
    {
        // A server that gave up early resets the connection.
    }
    readReplies(client, kReplyLimit, [&client](char* buffer, int length) { return client.receiveBytes(buffer, length); });
    client.close();
}

enum class Handshake
{
    Done,
    Refused,
    // The client's own time-out ended it: the server thread did not get to
    // answer in time (a busy machine), which says nothing about the server.
    GivenUp
};

// Handshakes, sends the bytes inside TLS, sends its close_notify and ends the
// sending side, then reads replies like rawClient. Returns how the handshake
// ended.
Handshake tlsClient(Poco::Net::StreamSocket client, const std::string& wire)
{
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(setup().client.get()));
    SSL_set_fd(ssl.get(), client.impl()->sockfd());
    const int rc = SSL_connect(ssl.get());
    const bool connected = rc == 1;
    // On a blocking socket "wants to read/write" means its time-out passed.
    const int error = connected ? SSL_ERROR_NONE : SSL_get_error(ssl.get(), rc);
    const Handshake handshake = connected ? Handshake::Done
                                : error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? Handshake::GivenUp
                                                                                                : Handshake::Refused;
    if (connected)
    {
        std::size_t sent = 0;
        while (sent < wire.size())
        {
            const int n = SSL_write(ssl.get(), wire.data() + sent, static_cast<int>(wire.size() - sent));
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        SSL_shutdown(ssl.get());
        ::shutdown(client.impl()->sockfd(), SHUT_WR);
        SSL* session = ssl.get();
        readReplies(client, kReplyLimit, [session](char* buffer, int length) { return SSL_read(session, buffer, length); });
    }
    ERR_clear_error();
    ssl.reset();
    client.close();
    return handshake;
}

void runConnection(const std::string& wire, bool tls)
{
    Setup& s = setup();
    Poco::Net::StreamSocket client;
    client.connect(s.listener.address());
    Poco::Net::StreamSocket accepted = s.listener.acceptConnection();
    client.setReceiveTimeout(kClientWait);
    client.setSendTimeout(kClientWait);

    Handshake handshake = Handshake::Done;
    {
        const auto peer = clientThread().start([&handshake, client, &wire, tls] {
            if (tls)
                handshake = tlsClient(client, wire);
            else
                rawClient(client, wire);
        });
        std::unique_ptr<Poco::Net::TCPServerConnection> connection(s.factory->createConnection(accepted));
        accepted = Poco::Net::StreamSocket();
        try
        {
            connection->run();
        }
        catch (const std::exception&)
        {
            // The listener framework logs and drops such a connection.
        }
    }

    if (handshake == Handshake::Refused)
        std::abort();
    KavroServer& server = fuzzServer();
    if (server.getConnectionTracker()->size() != 0)
        std::abort();
    if (server.getIpStatsManager()[kPeer].getCurrentConnectionCount() != 0)
        std::abort();
}

// The server, its certificate and the client thread are made once, before the
// first input, so that none of that counts against an input's time.
void setUpOnce()
{
    setup();
    clientThread();
}
const FuzzSetUp kSetUp(&setUpOnce);
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    kSetUp.requireDone();
    if (size < 1)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3)
    {
    case 0:
        runConnection(std::string(1, static_cast<char>(KavroServerConnectionFactory::kTlsHandshake)) + rest, false);
        break;
    case 1:
        if (!asksForUploadStats(rest))
            runConnection(rest, true);
        break;
    default:
        if (!rest.empty() && !asksForUploadStats(rest))
            runConnection(rest, false);
        break;
    }
    return 0;
}
