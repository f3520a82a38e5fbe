// The server side TLS socket of the test ports: peeking keeps the decrypted
// bytes, readiness counts them, the handshake and each receive have one
// overall limit, the handshake also runs in steps that never wait, arrived
// records are taken ahead of the reader (each read taking its share when
// records without bytes come back to back), sends within a deadline write
// records as the kernel takes them, and an error one connection left in
// the thread's TLS error queue is not seen by the next one (outbound
// connections included).
#include "netext/sockets/ArrivalSocketImpl.h"
#include "netext/sending/BodySend.h"
#include "netext/tls/KavroSecureStreamSocketImpl.h"
#include "netext/tls/TlsReadBudget.h"
#include "netext/outbound/OutboundSecureSocketImpl.h"
#include "netext/sockets/SocketPeek.h"
#include "tls_test_support.h"

#include <Poco/Exception.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

namespace
{
// Far more than the socket buffers hold, in a pattern that shows a byte out of place.
std::string largeBody()
{
    std::string text(8 << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    return text;
}

// Receives until it has as many bytes as body, or the stream ends or stalls
// for 10 s: true when they are body's, in order.
bool receivesExactly(Poco::Net::StreamSocket& socket, const std::string& body)
{
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    std::string received;
    std::vector<char> block(1 << 16);
    while (received.size() < body.size())
    {
        const int n = socket.receiveBytes(block.data(), static_cast<int>(block.size()));
        if (n <= 0)
            break;
        received.append(block.data(), static_cast<std::size_t>(n));
    }
    return received == body;
}

struct RecordPlan;

class TlsSocketTest : public tls_test::LoopbackTlsTest
{
protected:
    std::chrono::steady_clock::duration receiveUntilTimeout(const RecordPlan& plan, const std::string& text,
                                                            Poco::Timespan timeout);
    struct Received
    {
        std::chrono::steady_clock::duration begun;    // the record's first byte
        std::chrono::steady_clock::duration returned; // the receive's return
    };
    Received receiveWhole(const RecordPlan& plan, const std::string& text, Poco::Timespan timeout);

    Poco::Net::StreamSocket acceptPlain(Poco::Timespan receiveTimeout)
    {
        Poco::Net::StreamSocket accepted = listener.acceptConnection();
        accepted.setReceiveTimeout(receiveTimeout);
        accepted.setSendTimeout(Poco::Timespan(5, 0));
        return accepted;
    }

    Poco::Net::ServerSocket listener{Poco::Net::SocketAddress("127.0.0.1", 0)};
};

// Runs the server's handshake in steps, waiting for the client's flights in
// between as an event loop does: true once it is complete.
bool handshakeInSteps(KavroSecureStreamSocket& secure)
{
    int step = 0;
    for (int i = 0; i < 50 && step != 1; ++i)
    {
        pollfd ready{secure.impl()->sockfd(), POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1)
            return false;
        step = secure.tls().handshakeStep();
    }
    return step == 1;
}

// How a client delivers the one TLS record of its request after the
// handshake: the first `burst` bytes at once, then one byte per `pause`
// (no more bytes when pause is zero), keeping the connection open. The
// client starts its handshake `quiet` after connecting and speaks TLS up to
// maxVersion (0: the newest); with spoil the record's last byte (its
// authentication tag) is flipped. It sends nothing for `idle` after the
// handshake; with restAtOnce, the bytes after the burst go together, one
// pause after it. With keyUpdate at zero or more, a record that carries no
// bytes (a key update) goes that long after the handshake, within the idle
// time.
struct RecordPlan
{
    const char* name;
    int burst;
    std::chrono::milliseconds pause;
    int maxVersion = 0;
    bool spoil = false;
    std::chrono::milliseconds quiet{0};
    std::chrono::milliseconds idle{0};
    bool restAtOnce = false;
    std::chrono::milliseconds keyUpdate{-1};
};

struct SslCtxFree
{
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree
{
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A TLS client on its own thread that sends text in one record as the plan
// says, then holds the connection until stopped (at most 20 s).
class RecordSender
{
public:
    RecordSender(const Poco::Net::SocketAddress& server, const RecordPlan& plan, const std::string& text)
    {
        m_thread = std::thread([this, server, plan, text] { run(server, plan, text); });
    }
    ~RecordSender()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    void run(const Poco::Net::SocketAddress& server, const RecordPlan& plan, const std::string& text)
    {
        std::unique_ptr<SSL_CTX, SslCtxFree> context(SSL_CTX_new(TLS_client_method()));
        if (plan.maxVersion != 0)
            SSL_CTX_set_max_proto_version(context.get(), plan.maxVersion);
        Poco::Net::StreamSocket raw(server);
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
        SSL_set_fd(ssl.get(), raw.impl()->sockfd());
        std::this_thread::sleep_for(plan.quiet);
        if (SSL_connect(ssl.get()) != 1)
            return;
        // Encrypt into memory, so that the record's bytes go out as planned.
        BIO* memory = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl.get(), memory);
        std::vector<char> keyUpdate;
        if (plan.keyUpdate.count() >= 0)
        {
            SSL_key_update(ssl.get(), SSL_KEY_UPDATE_NOT_REQUESTED);
            SSL_do_handshake(ssl.get());
            keyUpdate.resize(static_cast<std::size_t>(BIO_pending(memory)));
            BIO_read(memory, keyUpdate.data(), static_cast<int>(keyUpdate.size()));
        }
        SSL_write(ssl.get(), text.data(), static_cast<int>(text.size()));
        std::vector<char> record(static_cast<std::size_t>(BIO_pending(memory)));
        BIO_read(memory, record.data(), static_cast<int>(record.size()));
        if (plan.spoil && !record.empty())
            record.back() = static_cast<char>(record.back() ^ 1);

        try
        {
            if (!keyUpdate.empty())
            {
                std::this_thread::sleep_for(plan.keyUpdate);
                raw.sendBytes(keyUpdate.data(), static_cast<int>(keyUpdate.size()), MSG_NOSIGNAL);
            }
            std::this_thread::sleep_for(plan.idle - std::max(plan.keyUpdate, std::chrono::milliseconds(0)));
            std::size_t sent = std::min(record.size(), static_cast<std::size_t>(plan.burst));
            if (sent > 0)
                raw.sendBytes(record.data(), static_cast<int>(sent), MSG_NOSIGNAL);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!m_stop && std::chrono::steady_clock::now() < end)
            {
                const bool trickle = plan.pause.count() > 0 && sent < record.size();
                std::this_thread::sleep_for(trickle ? plan.pause : std::chrono::milliseconds(20));
                if (!trickle || m_stop)
                    continue;
                const std::size_t count = plan.restAtOnce ? record.size() - sent : 1;
                raw.sendBytes(record.data() + sent, static_cast<int>(count), MSG_NOSIGNAL);
                sent += count;
            }
        }
        catch (const Poco::Exception&)
        {
            // The server gave up and reset the connection.
        }
    }

    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// How long the server's receive took to fail with a time-out, its client
// sending text as the plan says (a failure of the test when it did not).
std::chrono::steady_clock::duration TlsSocketTest::receiveUntilTimeout(const RecordPlan& plan, const std::string& text,
                                                                       Poco::Timespan timeout)
{
    RecordSender peer(listener.address(), plan, text);
    Poco::Net::StreamSocket secure = KavroSecureStreamSocket::accept(acceptPlain(timeout), serverContext);
    char buffer[64];
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_THROW(secure.receiveBytes(buffer, sizeof buffer), Poco::TimeoutException);
    return std::chrono::steady_clock::now() - begin;
}

// When the record that carried text began to arrive, as the socket knows
// it, and when the server's receive returned it, both from the receive's
// start; the client sends text as the plan says (a failure of the test when
// the receive did not return it whole).
TlsSocketTest::Received TlsSocketTest::receiveWhole(const RecordPlan& plan, const std::string& text,
                                                    Poco::Timespan timeout)
{
    RecordSender peer(listener.address(), plan, text);
    Poco::Net::StreamSocket secure = KavroSecureStreamSocket::accept(acceptPlain(timeout), serverContext);
    const auto tls = dynamic_cast<const KavroSecureStreamSocketImpl*>(secure.impl());
    EXPECT_NE(tls, nullptr);
    std::vector<char> buffer(text.size() + 64);
    const auto begin = std::chrono::steady_clock::now();
    const int received = secure.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_EQ(std::string(buffer.data(), static_cast<std::size_t>(std::max(received, 0))), text);
    const auto begun = tls ? tls->receivedBegunAt() : std::nullopt;
    EXPECT_TRUE(begun);
    return {begun.value_or(returned) - begin, returned - begin};
}

// Leaves an error in this thread's TLS error queue, as a failed record of
// another connection served on the thread can.
void plantStaleError()
{
    ERR_raise(ERR_LIB_SSL, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
}
} // namespace

TEST_F(TlsSocketTest, PeekKeepsDecryptedBytesAndReadinessCountsThem)
{
    auto client = std::async(std::launch::async, [this] {
        Poco::Net::SecureStreamSocket socket(listener.address(), clientContext);
        socket.sendBytes("HI\n", 3);
        char reply[2] = {};
        socket.setReceiveTimeout(Poco::Timespan(10, 0));
        const int n = socket.receiveBytes(reply, 2);
        return std::string(reply, static_cast<std::size_t>(std::max(n, 0)));
    });
    Poco::Net::StreamSocket secure = KavroSecureStreamSocket::accept(acceptPlain(Poco::Timespan(10, 0)), serverContext);

    char head[7] = {};
    EXPECT_EQ(SocketPeek::peekBytes(secure, head, 7, 0), 3);
    EXPECT_EQ(std::string(head, 3), "HI\n");
    // A second peek sees the same bytes; a one-byte peek sees the first.
    EXPECT_EQ(SocketPeek::peekBytes(secure, head, 1, 0), 1);
    EXPECT_EQ(head[0], 'H');
    // The bytes are in memory, not on the descriptor: readiness must say so.
    EXPECT_EQ(secure.available(), 3);
    EXPECT_TRUE(secure.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ));

    char line[16] = {};
    EXPECT_EQ(secure.receiveBytes(line, 2), 2);
    EXPECT_EQ(secure.receiveBytes(line + 2, sizeof line - 2), 1);
    EXPECT_EQ(std::string(line), "HI\n");
    EXPECT_EQ(secure.available(), 0);
    EXPECT_FALSE(secure.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ));

    secure.sendBytes("OK", 2);
    EXPECT_EQ(client.get(), "OK");
}

TEST_F(TlsSocketTest, TricklingHandshakeEndsAtTheReceiveTimeOut)
{
    std::atomic<bool> stop{false};
    std::thread trickler([this, &stop] {
        Poco::Net::StreamSocket raw(listener.address());
        // A TLS record header, then one byte at a time: each wait of the
        // handshake sees data, only the overall limit can end it.
        const unsigned char start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
        raw.sendBytes(start, sizeof start);
        for (int i = 0; i < 40 && !stop; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const unsigned char zero = 0;
            try
            {
                raw.sendBytes(&zero, 1);
            }
            catch (const Poco::Exception&)
            {
                break;
            }
        }
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_THROW(KavroSecureStreamSocket::accept(acceptPlain(Poco::Timespan(1, 0)), serverContext),
                 Poco::TimeoutException);
    // Liveness: the trickle would go on for 8 s.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(6));
    stop = true;
    trickler.join();
}

TEST_F(TlsSocketTest, FailedHandshakeIsReported)
{
    std::thread talker([this] {
        Poco::Net::StreamSocket raw(listener.address());
        // A ClientHello of length 0: refused at once.
        const std::string junk("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9);
        raw.sendBytes(junk.data(), static_cast<int>(junk.size()));
        char byte;
        raw.setReceiveTimeout(Poco::Timespan(5, 0));
        try
        {
            raw.receiveBytes(&byte, 1);
        }
        catch (const Poco::Exception&)
        {
        }
    });
    Poco::Net::StreamSocket accepted = acceptPlain(Poco::Timespan(5, 0));
    EXPECT_THROW(
        {
            try
            {
                KavroSecureStreamSocket::accept(accepted, serverContext);
            }
            catch (const Poco::TimeoutException&)
            {
                ADD_FAILURE() << "a broken handshake must fail, not time out";
                throw;
            }
        },
        Poco::Exception);
    accepted.close();
    talker.join();
}

TEST_F(TlsSocketTest, ReceiveEndsAtTheReceiveTimeOutUnlessARecordArrivesWhole)
{
    // The framework's own blocking receive waits twice the time-out for a
    // silent peer, and without end for one that sends a byte now and then.
    // Judged halfway between: 2 s past the time-out is room for a loaded
    // machine to wake this thread (the wait itself is one poll), and 1 s
    // short of twice it, which load only makes later.
    const Poco::Timespan timeout(3, 0);
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    const RecordPlan late[] = {
        {"stops mid-record", 7, std::chrono::milliseconds(0)},
        {"silent after the handshake", 0, std::chrono::milliseconds(0)},
        {"trickles the record, a byte per 250 ms", 0, std::chrono::milliseconds(250)},
    };
    for (const RecordPlan& plan : late)
    {
        SCOPED_TRACE(plan.name);
        const auto waited = receiveUntilTimeout(plan, request, timeout);
        EXPECT_GE(waited, std::chrono::milliseconds(2900)) << "gave up before the time-out";
        EXPECT_LT(waited, std::chrono::milliseconds(5000)) << "waited past the time-out";
    }

    // A record that comes in small pieces but whole within the time-out is
    // received.
    RecordSender peer(listener.address(), {"in pieces, a byte per 5 ms", 0, std::chrono::milliseconds(5)}, request);
    Poco::Net::StreamSocket secure = KavroSecureStreamSocket::accept(acceptPlain(timeout), serverContext);
    char buffer[64] = {};
    EXPECT_EQ(secure.receiveBytes(buffer, sizeof buffer), static_cast<int>(request.size()));
    EXPECT_EQ(std::string(buffer), request);
}

TEST_F(TlsSocketTest, ARecordHasTheTimeOutFromItsFirstByteAndNeitherSilenceNorARecordWithoutBytesIsCharged)
{
    using std::chrono::milliseconds;
    // Each side of every bound below has a second to spare: a loaded
    // machine wakes late, and the record's own time must not end near the
    // second segment.
    const Poco::Timespan timeout(3, 0);
    const std::string request = "PING 2\n";
    // The socket sees a record's part in the TLS layer on a prepared context.
    KavroSecureStreamSocketImpl::prepareContext(serverContext);
    {
        // Silent 2 s, then the record in two segments 2 s apart: whole 4 s
        // after the receive began, 2 s after its first byte. The first is a
        // single byte: part of the record's header, which the TLS layer
        // holds once a receive has read it (a record in progress, not one
        // that carried no bytes and is over).
        SCOPED_TRACE("idle, then a record in two segments");
        RecordPlan plan{"", 1, milliseconds(2000)};
        plan.idle = milliseconds(2000);
        plan.restAtOnce = true;
        const Received received = receiveWhole(plan, request, timeout);
        // When its first segment came, known to the socket: after the
        // silence, and well before the second segment.
        EXPECT_GE(received.begun, milliseconds(1800));
        EXPECT_GE(received.returned - received.begun, milliseconds(1000)) << "timed from the whole record";
    }
    {
        // Silent 1 s, then the record's header alone and, 2.5 s later, its
        // body: the TLS layer has read the header and holds none of the
        // body in between, and the record began with its header all the
        // same (the fault this catches puts its beginning at the body's
        // first byte, 2.5 s later; a loaded machine only makes it later).
        SCOPED_TRACE("idle, then a record's header alone, then its body");
        RecordPlan plan{"", 5, milliseconds(2500)};
        plan.idle = milliseconds(1000);
        plan.restAtOnce = true;
        const Received received = receiveWhole(plan, request, Poco::Timespan(5, 0));
        EXPECT_GE(received.begun, milliseconds(800));
        EXPECT_LT(received.begun, milliseconds(2500)) << "timed from the body's first byte";
    }
    {
        // Silent 1.5 s, then part of a record and no more: the receive
        // ends a time-out after that first part, not after the silence.
        SCOPED_TRACE("idle, then part of a record");
        RecordPlan plan{"", 7, milliseconds(0)};
        plan.idle = milliseconds(1500);
        const auto waited = receiveUntilTimeout(plan, request, timeout);
        EXPECT_GE(waited, milliseconds(4300)) << "the silence was charged to the record";
        EXPECT_LT(waited, milliseconds(6500)) << "waited past the record's time-out";
    }
    {
        // A key update 0.3 s after the handshake, the request's record whole
        // at 2 s: the record began at 2 s, not with the key update (the
        // fault this catches puts it 1.7 s earlier; a loaded machine only
        // makes the record's beginning later).
        SCOPED_TRACE("a key update, then a record");
        RecordPlan plan{"", 1000, milliseconds(0)};
        plan.keyUpdate = milliseconds(300);
        plan.idle = milliseconds(2000);
        EXPECT_GE(receiveWhole(plan, request, timeout).begun, milliseconds(1500)) << "timed from the key update";
    }
    {
        // A key update 2.8 s into a silence of 3 s, and nothing more: the
        // receive ends at the time-out from its start (3 s), not from the
        // key update (5.8 s, the fault this catches); 4.5 s leaves a loaded
        // machine 1.5 s to wake this thread.
        SCOPED_TRACE("a key update, then silence");
        RecordPlan plan{"", 0, milliseconds(0)};
        plan.keyUpdate = milliseconds(2800);
        plan.idle = milliseconds(2800);
        const auto waited = receiveUntilTimeout(plan, request, timeout);
        EXPECT_GE(waited, milliseconds(2900)) << "gave up before the time-out";
        EXPECT_LT(waited, milliseconds(4500)) << "the key update began a record";
    }
}

TEST_F(TlsSocketTest, SendsOnABlockingSocketWaitForRoomWhateverTheStepsBeforeThem)
{
    // Far more than the socket buffers hold, read by a client that starts late.
    const std::string body = largeBody();
    auto client = std::async(std::launch::async, [this, &body] {
        Poco::Net::SecureStreamSocket socket(listener.address(), clientContext);
        socket.sendBytes("GET /\r\n\r\n", 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return receivesExactly(socket, body);
    });
    // The handshake in steps and the arrived request as a loop takes them,
    // then the reply from a thread, as a connection handed on is served.
    KavroSecureStreamSocket secure = KavroSecureStreamSocket::start(acceptPlain(Poco::Timespan(10, 0)), serverContext);
    const int descriptor = secure.impl()->sockfd();
    ASSERT_TRUE(handshakeInSteps(secure));
    pollfd ready{descriptor, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    ASSERT_EQ(secure.tls().receiveArrived(64), 10);
    char request[16] = {};
    ASSERT_EQ(secure.receiveBytes(request, sizeof request), 10);

    std::size_t sent = 0;
    while (sent < body.size())
    {
        const int n = secure.sendBytes(body.data() + sent, static_cast<int>(std::min<std::size_t>(body.size() - sent, 1 << 20)));
        ASSERT_GT(n, 0) << "a blocking socket's send returned without sending, after " << sent << " bytes";
        sent += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(client.get()) << "the client did not receive every byte in order";
}

TEST_F(TlsSocketTest, HandshakeInStepsNeverWaitsAndArrivedRecordsAreTakenAheadOfTheReader)
{
    std::promise<void> sendNow;
    auto client = std::async(std::launch::async, [this, go = sendNow.get_future()]() mutable {
        Poco::Net::SecureStreamSocket socket(listener.address(), clientContext);
        go.wait();
        // Two requests in one record, as a pipelining client sends them.
        socket.sendBytes("GET /a\r\n\r\nGET /b\r\n\r\n", 20);
        char reply[2] = {};
        socket.setReceiveTimeout(Poco::Timespan(10, 0));
        const int n = socket.receiveBytes(reply, 2);
        return std::string(reply, static_cast<std::size_t>(std::max(n, 0)));
    });
    KavroSecureStreamSocket secure = KavroSecureStreamSocket::start(acceptPlain(Poco::Timespan(10, 0)), serverContext);
    const int descriptor = secure.impl()->sockfd();

    // Each step returns at once; between steps the descriptor is waited for
    // as an event loop waits for it.
    int step = 0;
    for (int i = 0; i < 50 && step != 1; ++i)
    {
        pollfd ready{descriptor, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the client's next flight never came";
        const auto before = std::chrono::steady_clock::now();
        step = secure.tls().handshakeStep();
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
        ASSERT_TRUE(step == 1 || step == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ) << step;
    }
    ASSERT_EQ(step, 1);
    ArrivalSocketImpl& arrivals = secure.tls();
    EXPECT_EQ(arrivals.receiveArrived(64), -1) << "nothing sent yet";

    sendNow.set_value();
    pollfd ready{descriptor, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    ASSERT_EQ(arrivals.receiveArrived(10), 10);
    EXPECT_EQ(arrivals.arrived(), "GET /a\r\n\r\n");
    // The rest of the record is decrypted and waits in the TLS layer: it
    // counts as arrived although the descriptor has nothing.
    EXPECT_EQ(secure.available(), 20);
    char buffer[32] = {};
    EXPECT_EQ(secure.receiveBytes(buffer, sizeof buffer), 10);
    EXPECT_EQ(std::string(buffer, 10), "GET /a\r\n\r\n");
    EXPECT_EQ(secure.available(), 10);
    EXPECT_EQ(secure.receiveBytes(buffer, sizeof buffer), 10);
    EXPECT_EQ(std::string(buffer, 10), "GET /b\r\n\r\n");

    secure.sendBytes("OK", 2);
    EXPECT_TRUE(arrivals.sendQueueWithin(4096));
    EXPECT_EQ(client.get(), "OK");
}

TEST_F(TlsSocketTest, AnErrorLeftOnTheThreadIsNotSeenByTheNextConnection)
{
    KavroSecureStreamSocketImpl::prepareContext(serverContext);
    const Poco::Timespan timeout(10, 0);
    const std::string request = "GET /ping HTTP/1.1\r\n\r\n";

    // What a failure of one connection queues does not stay on the thread:
    // a TLS 1.2 record whose tag does not match, then the shutdown of the
    // connection it ended.
    {
        RecordSender bad(listener.address(), {"spoiled record", 1 << 20, std::chrono::milliseconds(0), TLS1_2_VERSION, true},
                         request);
        Poco::Net::StreamSocket secure = KavroSecureStreamSocket::accept(acceptPlain(timeout), serverContext);
        char buffer[64];
        EXPECT_THROW(secure.receiveBytes(buffer, sizeof buffer), Poco::Net::SSLException);
        EXPECT_EQ(ERR_peek_error(), 0UL) << "the failed record left an error on the thread";
        secure.close();
        EXPECT_EQ(ERR_peek_error(), 0UL) << "the shutdown left an error on the thread";
    }
    ERR_clear_error();

    // With an error planted before each call, the handshake steps of a good
    // connection, its arrivals and its reads answer as they would without:
    // "want read" while the client's flight or record is incomplete, the
    // request once it is whole.
    RecordSender good(listener.address(),
                      {"a byte per 5 ms", 8, std::chrono::milliseconds(5), 0, false, std::chrono::milliseconds(100)},
                      request);
    KavroSecureStreamSocket secure = KavroSecureStreamSocket::start(acceptPlain(timeout), serverContext);
    const int descriptor = secure.impl()->sockfd();
    int step = 0;
    int waits = 0;
    for (int i = 0; i < 50 && step != 1; ++i)
    {
        plantStaleError();
        ASSERT_NO_THROW(step = secure.tls().handshakeStep()) << "step " << i;
        EXPECT_EQ(ERR_peek_error(), 0UL);
        if (step == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ)
        {
            ++waits;
            pollfd ready{descriptor, POLLIN, 0};
            ASSERT_EQ(::poll(&ready, 1, 10000), 1);
        }
    }
    ASSERT_EQ(step, 1);
    EXPECT_GT(waits, 0) << "no step waited for the client";

    pollfd ready{descriptor, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10000), 1);
    plantStaleError();
    EXPECT_EQ(secure.tls().receiveArrived(64), -1) << "the record has only begun";
    plantStaleError();
    EXPECT_EQ(secure.available(), 0) << "the begun record counts as arrived";
    plantStaleError();
    char buffer[64] = {};
    ASSERT_EQ(secure.receiveBytes(buffer, sizeof buffer), static_cast<int>(request.size()));
    EXPECT_EQ(std::string(buffer), request);
    plantStaleError();
    EXPECT_EQ(secure.sendBytes("OK", 2), 2);
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST_F(TlsSocketTest, OutboundClientIgnoresAnErrorLeftOnTheThread)
{
    auto server = std::async(std::launch::async, [this] {
        Poco::Net::StreamSocket secure = KavroSecureStreamSocket::accept(acceptPlain(Poco::Timespan(10, 0)), serverContext);
        char request[8] = {};
        const int n = secure.receiveBytes(request, sizeof request);
        secure.sendBytes("OK", 2);
        // The end of the stream follows as a close_notify.
        secure.close();
        return std::string(request, static_cast<std::size_t>(std::max(n, 0)));
    });
    Poco::Net::StreamSocket plain(listener.address());
    plain.setBlocking(false);
    const auto deadline = std::make_shared<const ExchangeDeadline>(
        ExchangeDeadline::Clock::now() + std::chrono::seconds(10), Poco::Timespan(10, 0), [] { return false; });
    auto* tls = new OutboundSecureSocketImpl(static_cast<Poco::Net::StreamSocketImpl*>(plain.impl()), clientContext,
                                             "localhost", deadline);
    Poco::Net::StreamSocket client(tls);
    plantStaleError();
    ASSERT_NO_THROW(tls->handshake());
    plantStaleError();
    EXPECT_EQ(client.sendBytes("HI", 2), 2);
    EXPECT_EQ(server.get(), "HI");
    char reply[8] = {};
    int received = 0;
    for (int i = 0; i < 8 && received < 2; ++i)
    {
        plantStaleError();
        const int n = client.receiveBytes(reply + received, 2 - received);
        ASSERT_GT(n, 0);
        received += n;
    }
    EXPECT_EQ(std::string(reply, 2), "OK");
    // The server's close_notify is a clean end, not a failure.
    plantStaleError();
    EXPECT_EQ(client.receiveBytes(reply, sizeof reply), 0);
    plantStaleError();
    client.close();
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST_F(TlsSocketTest, SendsWithinADeadlineWriteRecordsAsTheKernelTakesThemAndGiveUpOnAPeerThatReadsNothing)
{
    // Far more than the socket buffers hold: every record whose write finds
    // the queue full is written again once it has room.
    const std::string body = largeBody();
    struct Case
    {
        const char* what;
        bool reads;
    };
    for (const Case& c : {Case{"a reader that starts late", true}, Case{"a peer that reads nothing", false}})
    {
        SCOPED_TRACE(c.what);
        std::promise<void> done;
        auto client = std::async(std::launch::async, [this, &body, &c, finished = done.get_future()] {
            Poco::Net::StreamSocket plain(Poco::Net::SocketAddress::IPv4);
            plain.setReceiveBufferSize(65536);
            plain.connect(listener.address());
            Poco::Net::SecureStreamSocket socket = Poco::Net::SecureStreamSocket::attach(plain, clientContext);
            socket.completeHandshake();
            if (!c.reads)
            {
                finished.wait_for(std::chrono::seconds(30));
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return receivesExactly(socket, body);
        });
        Poco::Net::StreamSocket secure = KavroSecureStreamSocket::accept(acceptPlain(Poco::Timespan(10, 0)), serverContext);
        const auto timeout = c.reads ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(500);
        // Before the deadline is built, which counts its time from then.
        const auto started = std::chrono::steady_clock::now();
        SendDeadline deadline(secure.impl()->sockfd(), timeout);
        int64_t sent = 0;
        if (c.reads)
        {
            EXPECT_EQ(static_cast<int64_t>(body.size()),
                      sendWithin(secure, body.data(), static_cast<int64_t>(body.size()), deadline, sent));
            EXPECT_TRUE(client.get()) << "the client did not receive every byte in order";
        }
        else
        {
            EXPECT_THROW(sendWithin(secure, body.data(), static_cast<int64_t>(body.size()), deadline, sent),
                         Poco::TimeoutException);
            const auto took = std::chrono::steady_clock::now() - started;
            // Not given up on early: the deadline counts as passed once less
            // than a whole millisecond is left (SendDeadline::left()), so
            // the time taken may fall short of the time-out by less than one.
            EXPECT_GE(took, timeout - std::chrono::milliseconds(1));
            EXPECT_LT(took, std::chrono::milliseconds(5000)) << "the deadline was not kept inside TLS";
            EXPECT_GT(sent, 0);
            EXPECT_LT(sent, static_cast<int64_t>(body.size()));
            linger value{};
            socklen_t length = sizeof(value);
            ASSERT_EQ(0, ::getsockopt(secure.impl()->sockfd(), SOL_SOCKET, SO_LINGER, &value, &length));
            EXPECT_TRUE(value.l_onoff == 1 && value.l_linger == 0) << "not set to be reset when it closes";
            done.set_value();
            client.get();
        }
    }
}

TEST_F(TlsSocketTest, RecordsWithoutBytesBackToBackLeaveEachReadItsTurn)
{
    KavroSecureStreamSocketImpl::prepareContext(serverContext);
    // Key updates by the thousand in one send, more than one read may take,
    // then a record with bytes: all of it waits on the descriptor before
    // the server reads.
    constexpr int kKeyUpdates = 4000;
    std::promise<std::size_t> queued;
    std::promise<void> done;
    auto client = std::async(std::launch::async, [this, &queued, finished = done.get_future()] {
        std::unique_ptr<SSL_CTX, SslCtxFree> context(SSL_CTX_new(TLS_client_method()));
        Poco::Net::StreamSocket raw(listener.address());
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(context.get()));
        SSL_set_fd(ssl.get(), raw.impl()->sockfd());
        if (SSL_connect(ssl.get()) != 1)
        {
            queued.set_value(0);
            return;
        }
        BIO* memory = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl.get(), memory);
        for (int i = 0; i < kKeyUpdates; ++i)
        {
            SSL_key_update(ssl.get(), SSL_KEY_UPDATE_NOT_REQUESTED);
            SSL_do_handshake(ssl.get());
        }
        SSL_write(ssl.get(), "PING", 4);
        std::vector<char> records(static_cast<std::size_t>(BIO_pending(memory)));
        BIO_read(memory, records.data(), static_cast<int>(records.size()));
        raw.sendBytes(records.data(), static_cast<int>(records.size()), MSG_NOSIGNAL);
        queued.set_value(records.size());
        finished.wait_for(std::chrono::seconds(20));
    });
    Poco::Net::StreamSocket plain = acceptPlain(Poco::Timespan(10, 0));
    const int queue = 4 << 20;
    ::setsockopt(plain.impl()->sockfd(), SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    KavroSecureStreamSocket secure = KavroSecureStreamSocket::start(plain, serverContext);
    const int descriptor = secure.impl()->sockfd();
    ASSERT_TRUE(handshakeInSteps(secure));
    const std::size_t sent = queued.get_future().get();
    ASSERT_GT(sent, static_cast<std::size_t>(2 * TlsReadBudget::LIMIT));
    const auto waiting = [descriptor] {
        int bytes = 0;
        return ::ioctl(descriptor, FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    for (int i = 0; i < 1000 && static_cast<std::size_t>(waiting()) < sent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(static_cast<std::size_t>(waiting()), sent) << "the records did not all arrive";

    // One read takes its share and returns with nothing to give; the next
    // ones take the rest, and the record with bytes comes out whole.
    ArrivalSocketImpl& arrivals = secure.tls();
    EXPECT_EQ(arrivals.receiveArrived(64), -1);
    EXPECT_GT(waiting(), 0) << "one read took every record there was";
    int received = -1;
    for (int i = 0; i < 100 && received < 0; ++i)
        received = arrivals.receiveArrived(64);
    EXPECT_EQ(received, 4);
    EXPECT_EQ(arrivals.arrived(), "PING");
    done.set_value();
}
