/*
 * Runs HTTP download connections split over threads, each thread running an epoll loop over its
 * share. A StartGate holds every loop until all are ready, so the measurement window opens at the
 * same moment for all of them. In warm mode each connection is opened and checked with a HEAD
 * request before the gate; in cold mode non-blocking connects start after the gate and each GET
 * leaves when its connect completes. Every finished body immediately sends the next GET, reopening
 * the connection when needed. Once the threads are joined, each connection's bytes, error, time to
 * first byte and connect time are folded into LoopTotals.
 */
#include "DownloadLoops.h"

#include "Socket.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kavro_load
{
namespace
{
// Lets every loop prepare its connections, then opens the same window for all.
class StartGate
{
public:
    // m_waiting counts the loops that have not yet arrived.
    StartGate(int parties, double seconds) : m_waiting(parties), m_seconds(seconds) {}

    // Called once by each loop when its connections are prepared; returns the
    // window's end once all loops are.
    Clock::time_point arrive()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The last loop to arrive fixes the start and the deadline, so the window opens only when
        // every loop is ready; earlier arrivals wait here.
        if (--m_waiting == 0)
        {
            m_start = Clock::now();
            m_deadline =
                m_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_seconds));
            m_open = true;
            m_changed.notify_all();
        }
        // The predicate absorbs spurious wakeups, and every loop receives the same deadline.
        m_changed.wait(lock, [&] { return m_open; });
        return m_deadline;
    }

    // Meaningful only after the gate has opened; before that both time points are default values
    // and the result is 0.
    double windowSeconds() const { return std::chrono::duration<double>(m_deadline - m_start).count(); }
    Clock::time_point start() const { return m_start; }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting;
    double m_seconds;
    bool m_open = false;
    Clock::time_point m_start;
    Clock::time_point m_deadline;
};

// The state of one connection; its phase decides which handler acts on a readiness event.
struct Download
{
    enum class Phase
    {
        Connecting, // cold: connect under way, the GET goes once it is done
        Probe,    // HEAD sent, its answer not yet complete
        Prepared, // HEAD answered, waiting for the window
        Head,     // GET sent, reading the response head
        Body,     // reading the body
        Failed
    };
    Socket socket;
    // Starts in Probe because warm preparation sends the HEAD request first; the cold path
    // switches to Connecting.
    Phase phase = Phase::Probe;
    std::string head;
    // Body bytes still expected; counted subtracts from it, and reaching zero or less triggers the
    // next GET.
    int64_t remaining = 0;
    bool closeAfter = false;
    // Counts closes that arrive before any byte of a response head, over the whole run; the fourth
    // such close fails the connection.
    int emptyAnswers = 0;
    // Counts only body bytes that arrived before the deadline.
    int64_t bytes = 0;
    std::string error;
    // The first connect and the first byte received after it.
    Clock::time_point connected;
    // connected and opened are set on the first connect only, so a reopened connection still
    // measures time to first byte from that first connect.
    Clock::time_point firstByte;
    bool opened = false;
    bool answered = false;
};

// Owns one epoll instance and a fixed vector of downloads. Epoll events carry pointers into
// m_downloads, so that vector must never be resized after construction.
class DownloadLoop
{
public:
    DownloadLoop(const HttpSettings& http, const LoopSettings& loops, std::size_t count)
        : m_http(http), m_loops(loops), m_downloads(count), m_piece(loops.piece),
          m_get(httpRequest(http, "GET"))
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            throw std::runtime_error(std::string("epoll_create1: ") + std::strerror(errno));
        // At least one slot is allocated because epoll_wait rejects a maximum event count of zero.
        m_events.resize(std::max<std::size_t>(count, 1));
    }

    ~DownloadLoop() { ::close(m_epoll); }

    DownloadLoop(const DownloadLoop&) = delete;
    DownloadLoop& operator=(const DownloadLoop&) = delete;

    void run(StartGate& gate)
    {
        if (m_loops.cold)
        {
            // Every connect starts at once and each GET leaves as soon as its
            // connect is done: one slow connect holds up no other connection.
            const Clock::time_point deadline = gate.arrive();
            for (Download& d : m_downloads)
                guarded(d, [&] { startOpen(d); });
            receiveUntil(deadline);
            return;
        }
        // The gate waits for every loop: arrive even when preparing failed.
        std::exception_ptr failure;
        try
        {
            prepare();
        }
        catch (const std::exception&)
        {
            failure = std::current_exception();
        }
        const Clock::time_point deadline = gate.arrive();
        // The error is rethrown only after arriving; runDownloadLoops then reports it for every
        // connection of this loop.
        if (failure)
            std::rethrow_exception(failure);
        // Only connections that passed the HEAD check are sent a GET; failed ones stay idle.
        for (Download& d : m_downloads)
            if (d.phase == Download::Phase::Prepared)
                guarded(d, [&] { request(d); });
        receiveUntil(deadline);
    }

    const std::vector<Download>& downloads() const { return m_downloads; }

private:
    void receiveUntil(Clock::time_point deadline)
    {
        // Ends at the deadline, or earlier once every connection of this loop has failed.
        while (Clock::now() < deadline && wait(deadline, [&](Download& d) { receive(d, deadline); }))
        {
        }
    }

    void prepare()
    {
        const std::string probe = httpRequest(m_http, "HEAD");
        for (Download& d : m_downloads)
            guarded(d, [&] {
                open(d);
                d.socket.sendAll(probe);
            });
        // Preparation is bounded by prepareSeconds, and connections still probing after that are
        // failed.
        const Clock::time_point until =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(m_loops.prepareSeconds));
        auto probing = [&] {
            return std::any_of(m_downloads.begin(), m_downloads.end(),
                               [](const Download& d) { return d.phase == Download::Phase::Probe; });
        };
        while (probing() && Clock::now() < until && wait(until, [&](Download& d) { receiveProbe(d); }))
        {
        }
        for (Download& d : m_downloads)
            if (d.phase == Download::Phase::Probe)
                fail(d, "no answer to HEAD " + m_http.path);
    }

    // One epoll_wait until the deadline at most, then `handle` for every
    // ready connection; false when nothing is left to wait for.
    template <typename Handle>
    bool wait(Clock::time_point until, Handle handle)
    {
        // The remaining time is truncated to milliseconds, and the +1 rounds it up so that the
        // wait does not end just short of the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        // The timeout is clamped to 1..1000 ms. For example, 2.4 ms left gives 2 + 1 = 3, 5 s left
        // gives 1000, and a passed deadline gives 1.
        const int timeout = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(left + 1, 1000)));
        const int ready = ::epoll_wait(m_epoll, m_events.data(), static_cast<int>(m_events.size()), timeout);
        if (ready < 0)
        {
            // An interrupted wait counts as an empty round rather than an error.
            if (errno == EINTR)
                return true;
            throw std::runtime_error(std::string("epoll_wait: ") + std::strerror(errno));
        }
        for (int i = 0; i < ready; ++i)
        {
            // data.ptr was set by watch to the Download that this descriptor belongs to.
            Download& d = *static_cast<Download*>(m_events[static_cast<std::size_t>(i)].data.ptr);
            guarded(d, [&] { handle(d); });
        }
        return std::any_of(m_downloads.begin(), m_downloads.end(),
                           [](const Download& d) { return d.phase != Download::Phase::Failed; });
    }

    template <typename Step>
    void guarded(Download& d, Step step)
    {
        try
        {
            step();
        }
        catch (const std::exception& e)
        {
            // An exception from one connection fails only that connection, and the others
            // continue.
            fail(d, e.what());
        }
    }

    void open(Download& d)
    {
        d.socket = Socket::connectTcp(m_http.host, m_http.port, "", m_loops.receiveBuffer);
        // The connect time is recorded only on the first open, so reopens do not reset it.
        if (!d.opened)
        {
            d.connected = Clock::now();
            d.opened = true;
        }
        watch(d, EPOLLIN, EPOLL_CTL_ADD);
    }

    void startOpen(Download& d)
    {
        d.socket = Socket::startConnectTcp(m_http.host, m_http.port, m_loops.receiveBuffer);
        d.phase = Download::Phase::Connecting;
        // Writability is the readiness that signals that a non-blocking connect has finished.
        watch(d, EPOLLOUT, EPOLL_CTL_ADD);
    }

    // A cold connect is done: the GET goes out at once.
    void opened(Download& d)
    {
        d.socket.finishConnect();
        d.connected = Clock::now();
        d.opened = true;
        // Once connected, the connection is watched for incoming data instead of writability.
        watch(d, EPOLLIN, EPOLL_CTL_MOD);
        request(d);
    }

    void watch(Download& d, uint32_t events, int operation)
    {
        epoll_event event{};
        event.events = events;
        event.data.ptr = &d;
        if (::epoll_ctl(m_epoll, operation, d.socket.fd(), &event) != 0)
            throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
    }

    void fail(Download& d, const std::string& error)
    {
        d.error = error;
        d.phase = Download::Phase::Failed;
        d.socket.close();
    }

    // One receive of at most `length` bytes; -1 when nothing was waiting after all.
    ssize_t receiveSome(Download& d, std::size_t length)
    {
        // MSG_DONTWAIT keeps a readiness event with nothing to read from blocking the whole loop;
        // EAGAIN and EINTR return -1, which callers ignore.
        const ssize_t n = ::recv(d.socket.fd(), m_buffer.data(), length, MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        return n;
    }

    // Adds received bytes to the head; true once it is complete, with the
    // bytes that followed it left in `rest`.
    bool headComplete(Download& d, const char* data, std::size_t length, ResponseHead& parsed, std::string& rest)
    {
        d.head.append(data, length);
        // The head ends at the blank line. The parse keeps the last header's CRLF (end + 2), and
        // the body bytes start after all four bytes (end + 4).
        const std::size_t end = d.head.find("\r\n\r\n");
        if (end == std::string::npos)
        {
            // A head with no terminator that grows beyond MAX_RESPONSE_HEAD fails the connection.
            if (d.head.size() > MAX_RESPONSE_HEAD)
                throw std::runtime_error("response head too long");
            return false;
        }
        parsed = parseHead(d.head.substr(0, end + 2));
        rest = d.head.substr(end + 4);
        d.head.clear();
        return true;
    }

    void receiveProbe(Download& d)
    {
        if (d.phase != Download::Phase::Probe)
            return;
        const ssize_t n = receiveSome(d, m_piece);
        if (n < 0)
            return;
        if (n == 0)
            throw std::runtime_error("no answer to HEAD " + m_http.path);
        ResponseHead parsed;
        std::string rest;
        if (!headComplete(d, m_buffer.data(), static_cast<std::size_t>(n), parsed, rest))
            return;
        if (parsed.status != 200)
            throw std::runtime_error("no answer to HEAD " + m_http.path);
        d.phase = Download::Phase::Prepared;
        // When the server announces a close, the socket is closed now, and request reopens it
        // before the GET.
        if (parsed.close)
            d.socket.close();
    }

    void request(Download& d)
    {
        // Reopens a socket that was closed after a HEAD answer, a finished body or a server close.
        if (!d.socket.valid())
            open(d);
        d.socket.sendAll(m_get);
        d.head.clear();
        d.phase = Download::Phase::Head;
    }

    void receive(Download& d, Clock::time_point deadline)
    {
        if (d.phase == Download::Phase::Connecting)
        {
            opened(d);
            return;
        }
        if (d.phase != Download::Phase::Head && d.phase != Download::Phase::Body)
            return;
        // In a body, at most the remaining bytes are read, so no byte of the next response is
        // taken. For example, with 300 remaining and a 65536-byte piece, only 300 are read.
        const std::size_t wanted =
            d.phase == Download::Phase::Body ? static_cast<std::size_t>(std::min<int64_t>(d.remaining, m_piece)) : m_piece;
        const ssize_t n = receiveSome(d, wanted);
        if (n < 0)
            return;
        if (n == 0)
        {
            closed(d);
            return;
        }
        const Clock::time_point now = Clock::now();
        if (!d.answered)
        {
            d.firstByte = now;
            d.answered = true;
        }
        // Bytes arriving at or after the deadline are neither parsed nor counted, but they still
        // record the first-byte time.
        if (now >= deadline)
            return;
        if (d.phase == Download::Phase::Head)
        {
            ResponseHead parsed;
            std::string rest;
            if (!headComplete(d, m_buffer.data(), static_cast<std::size_t>(n), parsed, rest))
                return;
            // A response without a usable length (a negative content length) fails the connection,
            // because the end of its body could not be found.
            if (parsed.status != 200 || parsed.contentLength < 0)
                throw std::runtime_error("unexpected answer, status " + std::to_string(parsed.status));
            d.closeAfter = parsed.close;
            d.remaining = parsed.contentLength;
            d.phase = Download::Phase::Body;
            // Bytes that arrived in the same read as the head are counted as body.
            counted(d, static_cast<int64_t>(rest.size()));
        }
        else
            counted(d, n);
    }

    // For example, with Content-Length 1000 and 200 bytes following the head, remaining is 800; a
    // later 800-byte read brings it to 0, and the next GET goes out.
    void counted(Download& d, int64_t n)
    {
        d.bytes += n;
        d.remaining -= n;
        if (d.remaining > 0)
            return;
        if (d.closeAfter)
            d.socket.close();
        request(d);
    }

    // The server closed the connection: inside a body (it may end a long body
    // early) or before answering a request on a connection it had given up.
    void closed(Download& d)
    {
        if (d.phase == Download::Phase::Head && !d.head.empty())
            throw std::runtime_error("connection closed inside a response head");
        // A close before any head byte is tolerated three times, and the fourth fails the
        // connection.
        if (d.phase == Download::Phase::Head && ++d.emptyAnswers > 3)
            throw std::runtime_error("server closes connections without answering");
        d.socket.close();
        // After a close inside a body, the bytes already counted stay counted, and a new request
        // starts on a fresh connection.
        request(d);
    }

    // Both settings are held by reference, so they must outlive the loop; runDownloadLoops passes
    // its own arguments.
    const HttpSettings& m_http;
    const LoopSettings& m_loops;
    std::vector<Download> m_downloads;
    const std::size_t m_piece;
    const std::string m_get;
    // Sized from m_piece, which is declared earlier, so it is initialised first.
    std::vector<char> m_buffer = std::vector<char>(m_piece);
    std::vector<epoll_event> m_events;
    int m_epoll = -1;
};
} // namespace

LoopTotals runDownloadLoops(const HttpSettings& http, const LoopSettings& loops)
{
    // No more threads than connections, and at least one.
    const int threads = std::max(1, std::min(loops.threads, loops.connections));
    StartGate gate(threads, loops.seconds);
    std::vector<std::unique_ptr<DownloadLoop>> shares;
    for (int t = 0; t < threads; ++t)
    {
        // Spreads the remainder over the first threads. For example, 10 connections over 3 threads
        // gives 4, 3 and 3.
        const int count = loops.connections / threads + (t < loops.connections % threads ? 1 : 0);
        shares.push_back(std::make_unique<DownloadLoop>(http, loops, static_cast<std::size_t>(count)));
    }
    std::vector<std::string> loopErrors(shares.size());
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < shares.size(); ++t)
        running.emplace_back([&, t] {
            try
            {
                shares[t]->run(gate);
            }
            catch (const std::exception& e)
            {
                // A loop's own failure is kept per thread and overrides the error of each of its
                // connections below.
                loopErrors[t] = e.what();
            }
        });
    for (auto& thread : running)
        thread.join();

    LoopTotals totals;
    std::vector<int64_t> bytes;
    std::vector<std::string> errors;
    for (std::size_t t = 0; t < shares.size(); ++t)
        for (const Download& d : shares[t]->downloads())
        {
            bytes.push_back(d.bytes);
            errors.push_back(!loopErrors[t].empty() ? loopErrors[t] : d.error);
            // A connection that never received a byte reports infinity.
            totals.firstByteSeconds.push_back(d.opened && d.answered
                                                  ? std::chrono::duration<double>(d.firstByte - d.connected).count()
                                                  : std::numeric_limits<double>::infinity());
            // burstSeconds becomes the largest time from the window's start to a first connect.
            if (d.opened)
                totals.burstSeconds =
                    std::max(totals.burstSeconds, std::chrono::duration<double>(d.connected - gate.start()).count());
        }
    totals.streams = summarise(bytes, errors, gate.windowSeconds());
    return totals;
}
} // namespace kavro_load
