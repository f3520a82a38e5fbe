// The traceroute engine over a stand-in for the socket-call table: the stand-in plays a
// network of routers and a target, answering each probe by its TTL the way the kernel
// reports ICMP errors on the socket's error queue. Nothing leaves the machine.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "KavroSuite/Posix/NameResolver.h"
#include "KavroSuite/Posix/SocketApi.h"
#include "KavroSuite/Posix/ThreadFactory.h"
#include "KavroSuite/SuiteClock.h"
#include "KavroSuite/TraceRoute/TraceRoute.h"

namespace {

using Kavro::TraceHop;
using Kavro::TraceHost;
using Kavro::TraceRoute;

// Drives the traceroute engine against a scripted socket layer in place of the network.
// FakeNetwork stands in for the socket-call table. Each sendto records the current TTL, payload
// size and destination port, asks the route callback what answers that probe, and queues the
// answer. poll then flags the head of the queue as readable data or as an error, and recvmsg hands
// it back as a datagram or as error-queue control messages, laid out as the kernel lays them out.
// SteppingClock advances on every monotonic reading, and Recorder keeps every listener call in
// order. Answer is one scripted reply: its kind, sender, arrival TTL and, for too-big replies, the
// reported MTU.
struct Answer {
    enum Kind { Silent, TimeExceeded, PortUnreachable, NetUnreachable, TooBig, Datagram };
    Kind kind;
    std::string from;
    int rttl;
    uint32_t mtu;
};

// A probe that gets no reply: sendto queues nothing, so poll finds an empty queue and the probe
// ends with no reply, as SilentPathStopsAtTheHopLimit expects.
Answer silent() { return Answer{Answer::Silent, "", 0, 0}; }
// A TTL-exceeded reply from a router on the way; rttl is the TTL the reply is reported to arrive
// with, 64 unless given.
Answer router(const std::string& from, int rttl = 64) { return Answer{Answer::TimeExceeded, from, rttl, 0}; }

// A scripted network: route(ttl, send number) decides what answers each probe.
class FakeNetwork : public Kavro::Posix::SocketApi {
public:
    // Chooses the reply to each probe from the TTL in force at the send and the zero-based index
    // of that send over the whole trace; the default keeps the whole path silent.
    std::function<Answer(int ttl, size_t send)> route = [](int, size_t) { return silent(); };
    // One entry is consumed per sendto before anything is recorded: a nonzero entry fails that
    // send with that errno and records nothing, and 0 lets it through; once the deque is empty
    // every send succeeds.
    std::deque<int> sendErrors;                 // errno of the next sends (0: success)
    // A listed option fails on every attempt, but the attempt is still appended to options first.
    std::map<int, int> optionFailures;          // option name -> errno
    // Replies not yet read, oldest first; poll looks only at the front and recvmsg pops it.
    std::deque<Answer> queue;                   // answers waiting on the socket
    // Parallel records with one entry per successful send: the TTL in force, the payload length
    // and the destination port in host order.
    std::vector<int> sentTtls;
    std::vector<size_t> sentSizes;
    std::vector<uint16_t> sentPorts;
    std::vector<std::pair<int, int>> options;   // (level, name)
    // Counts recvmsg calls made with MSG_DONTWAIT, which the retry test takes as the engine
    // draining stale replies.
    int drains = 0;
    // Set by the last IP_TTL or IPV6_UNICAST_HOPS option and stamped on each later send.
    int currentTtl = 0;

    // socket and close are the real calls, so descriptors are real and the loopback connect below
    // can succeed.
    int socket(int domain, int type, int protocol) override { return ::socket(domain, type, protocol); }
    int close(int fd) override { return ::close(fd); }
    // The interface probe connects to loopback instead: nothing is routed anywhere.
    int connect(int fd, const sockaddr* address, socklen_t) override {
        // The caller's family is kept so the address matches the socket; the connected socket then
        // has a loopback local address, which the first test expects to see as interface
        // 127.0.0.1.
        if (address->sa_family == AF_INET6) {
            sockaddr_in6 loopback{};
            loopback.sin6_family = AF_INET6;
            loopback.sin6_addr = in6addr_loopback;
            loopback.sin6_port = htons(9);
            return ::connect(fd, reinterpret_cast<const sockaddr*>(&loopback), sizeof(loopback));
        }
        sockaddr_in loopback{};
        loopback.sin_family = AF_INET;
        loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        loopback.sin_port = htons(9);
        return ::connect(fd, reinterpret_cast<const sockaddr*>(&loopback), sizeof(loopback));
    }
    // Every call is recorded before any failure, so OptionsAreSetBeforeEveryHop sees the full
    // order; only the two TTL options change state.
    int setsockopt(int, int level, int name, const void* value, socklen_t) override {
        options.push_back({level, name});
        const auto failure = optionFailures.find(name);
        if (failure != optionFailures.end()) {
            errno = failure->second;
            return -1;
        }
        if (name == IP_TTL || name == IPV6_UNICAST_HOPS) {
            // The value is read as an int, which both TTL options take.
            std::memcpy(&currentTtl, value, sizeof(int));
        }
        return 0;
    }
    // A failed send returns before recording, so sentTtls counts only sends that went out, and the
    // route callback gets that send's index, sentTtls.size() - 1, which is 0 for the first probe.
    int64_t sendto(int, const void*, size_t length, int, const sockaddr* to, socklen_t) override {
        if (!sendErrors.empty()) {
            const int error = sendErrors.front();
            sendErrors.pop_front();
            if (error != 0) {
                errno = error;
                return -1;
            }
        }
        sentTtls.push_back(currentTtl);
        sentSizes.push_back(length);
        sentPorts.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(to)->sin_port));
        const Answer answer = route(currentTtl, sentTtls.size() - 1);
        if (answer.kind != Answer::Silent) {
            queue.push_back(answer);
        }
        // Reports the whole length as sent.
        return static_cast<int64_t>(length);
    }
    // Answers at once whatever the timeout, so a silent path runs without real waits. POLLIN marks
    // a datagram and POLLERR an ICMP reply, which is how a pending error-queue entry is flagged.
    int poll(pollfd* fds, nfds_t, int) override {
        if (queue.empty()) {
            return 0;
        }
        fds[0].revents = queue.front().kind == Answer::Datagram ? POLLIN : POLLERR;
        return 1;
    }
    int64_t recvmsg(int, msghdr* message, int flags) override {
        // The flag only feeds the drain count; it does not change what is returned.
        if (flags & MSG_DONTWAIT) {
            ++drains;
        }
        // An empty queue fails with EAGAIN, which is what lets a drain loop stop.
        if (queue.empty()) {
            errno = EAGAIN;
            return -1;
        }
        const Answer answer = queue.front();
        queue.pop_front();
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // Every reply is given an IPv4 sender, whatever the trace's family.
        inet_pton(AF_INET, answer.from.c_str(), &from.sin_addr);
        // The target answering with data: the sender goes to msg_name, there is no control data,
        // and 4 is the returned payload length.
        if (answer.kind == Answer::Datagram) {
            std::memcpy(message->msg_name, &from, sizeof(from));
            message->msg_namelen = sizeof(from);
            message->msg_controllen = 0;
            return 4;
        }
        // Any other kind becomes an IP_RECVERR message with a sock_extended_err of ICMP origin
        // followed by the offender's address, then an IP_TTL message holding the reply's TTL.
        sock_extended_err error{};
        error.ee_origin = SO_EE_ORIGIN_ICMP;
        switch (answer.kind) {
        // Standard ICMP values: type 11 is time exceeded, and type 3 is destination unreachable,
        // with code 3 for port and code 4 for fragmentation needed, whose ee_info carries the
        // next-hop MTU.
        case Answer::TimeExceeded: error.ee_errno = EHOSTUNREACH; error.ee_type = 11; break;
        case Answer::PortUnreachable: error.ee_errno = ECONNREFUSED; error.ee_type = 3; error.ee_code = 3; break;
        case Answer::NetUnreachable: error.ee_errno = ENETUNREACH; error.ee_type = 3; break;
        case Answer::TooBig:
            error.ee_errno = EMSGSIZE; error.ee_type = 3; error.ee_code = 4; error.ee_info = answer.mtu;
            break;
        default: break;
        }
        char* control = static_cast<char*>(message->msg_control);
        // Assumes the caller's buffer fits both messages; clearing it keeps the alignment padding
        // zero.
        std::memset(control, 0, message->msg_controllen);
        auto* first = reinterpret_cast<cmsghdr*>(control);
        first->cmsg_level = IPPROTO_IP;
        first->cmsg_type = IP_RECVERR;
        first->cmsg_len = CMSG_LEN(sizeof(error) + sizeof(from));
        std::memcpy(CMSG_DATA(first), &error, sizeof(error));
        std::memcpy(CMSG_DATA(first) + sizeof(error), &from, sizeof(from));
        // The second header starts CMSG_SPACE after the first, the aligned stride CMSG_NXTHDR
        // would step.
        auto* second = reinterpret_cast<cmsghdr*>(control + CMSG_SPACE(sizeof(error) + sizeof(from)));
        second->cmsg_level = IPPROTO_IP;
        second->cmsg_type = IP_TTL;
        second->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(second), &answer.rttl, sizeof(int));
        // Only the bytes used are reported, so the engine's walk over the control messages stops
        // after these two.
        message->msg_controllen = CMSG_SPACE(sizeof(error) + sizeof(from)) + CMSG_SPACE(sizeof(int));
        // Error-queue reads carry no payload here.
        return 0;
    }
};

// Every reading advances the clock by a fixed step.
class SteppingClock : public Kavro::ISystemClock {
public:
    // now is only returned by the wall-clock call. Each monotonic reading adds step first, so
    // readings go 1000100, 1000200 and so on, and every measured interval is positive.
    uint64_t now = 1000000;
    uint64_t step = 100;
    uint64_t getCurrentTimeMicroSeconds() override { return now; }
    std::string getCurrentTimeStamp(bool) override { return std::string(); }
    uint64_t getMonotonicMicroSeconds() override { return now += step; }
    int64_t getEpochTime() override { return 0; }
    std::string getMonotonicClockType() override { return "test"; }
};

// Keeps each listener call as a short string in call order, plus the latest arguments of each
// kind, so a test can compare the whole sequence at once.
struct Recorder : Kavro::ITraceListener {
    std::vector<std::string> calls;
    std::string beginIp;
    Kavro::ISocket::InterfaceInfo interface;
    std::vector<TraceHop> hops;
    Kavro::Error error{0, std::string()};
    // Stays -1 until onComplete or onError sets it.
    long elapsed = -1;

    void onBegin(std::string host, std::string ip) override { calls.push_back("begin " + host); beginIp = ip; }
    void onInterfaceInfo(const Kavro::ISocket::InterfaceInfo& info) override {
        calls.push_back("interface");
        interface = info;
    }
    void onTraceHopCreated(TraceHop& hop) override {
        calls.push_back("hop");
        // Keeps a copy of the hop as it was reported; OverallCapCancelsAndKeepsTheUnreportedHop
        // compares this count with getHops().
        hops.push_back(hop);
    }
    void onComplete(long micros) override {
        calls.push_back("complete");
        elapsed = micros;
    }
    void onError(long micros, const Kavro::Error& e) override {
        calls.push_back("error");
        elapsed = micros;
        error = e;
    }
    int count(const std::string& call) const { return static_cast<int>(std::count(calls.begin(), calls.end(), call)); }
};

// Resolves nothing, without asking any name server.
class FailingResolver : public Kavro::Posix::NameResolver {
public:
    int getAddrInfo(const char*, const char*, const addrinfo*, addrinfo**) override { return EAI_NONAME; }
};

// Each test starts with a fresh network, clock and recorder. makeTrace reads these members when it
// is called, so a test that replaces network or recorder must do so before calling it.
class TraceRouteTest : public ::testing::Test {
protected:
    boost::shared_ptr<FakeNetwork> network = boost::make_shared<FakeNetwork>();
    boost::shared_ptr<SteppingClock> systemClock = boost::make_shared<SteppingClock>();
    boost::shared_ptr<Recorder> recorder = boost::make_shared<Recorder>();

    boost::shared_ptr<TraceRoute> makeTrace(const std::string& host, long capMs = 0,
                                            boost::shared_ptr<Kavro::INameResolver> resolver =
                                                boost::make_shared<Kavro::Posix::NameResolver>()) {
        // The suite clock takes its monotonic time from the stepping clock, so every elapsed time
        // follows its step.
        auto clock = boost::make_shared<Kavro::SuiteClock>(Kavro::SuiteClockTypeMonotonic, systemClock);
        // The fake network is passed last, so every socket call of the engine goes to it.
        auto trace = TraceRoute::create(host, 1000, 3, resolver, clock,
                                        boost::make_shared<Kavro::Posix::ThreadFactory>(), network);
        // 0 sets no overall cap: with it, the silent test runs to the full 31 hops.
        trace->setMaxTraceDuration(capMs);
        trace->setListener(recorder);
        return trace;
    }
};

// Two routers, then the target's port-unreachable: three reported hops and a completion.
TEST_F(TraceRouteTest, RoutersThenTargetCompleteTheTrace) {
    // From TTL 3 on, the target answers port-unreachable, which ends the trace. The answer TTLs
    // 64, 63 and 62 give the 64 - h checked below.
    network->route = [](int ttl, size_t) {
        if (ttl == 1) return router("198.51.100.2", 64);
        if (ttl == 2) return router("198.51.100.10", 63);
        return Answer{Answer::PortUnreachable, "198.51.100.18", 62, 0};
    };
    auto trace = makeTrace("198.51.100.18");
    trace->beginSync();

    const std::vector<std::string> expected = {"begin 198.51.100.18", "interface", "hop", "hop", "hop", "complete"};
    EXPECT_EQ(expected, recorder->calls);
    EXPECT_EQ("198.51.100.18", recorder->beginIp);
    EXPECT_EQ("127.0.0.1", recorder->interface.ip);
    ASSERT_EQ(3u, recorder->hops.size());
    const char* responders[] = {"198.51.100.2", "198.51.100.10", "198.51.100.18"};
    for (size_t h = 0; h < 3; ++h) {
        EXPECT_EQ(h + 1, recorder->hops[h].ttl);
        ASSERT_EQ(3u, recorder->hops[h].hosts.size());
        for (const TraceHost& host : recorder->hops[h].hosts) {
            EXPECT_EQ(responders[h], host.ip);
            EXPECT_EQ(Kavro::kStateHopReply, host.state);
            EXPECT_EQ(64 - static_cast<int>(h), host.rttl);
            EXPECT_EQ(0, host.error.code);
            EXPECT_GT(host.rtt, 0);
        }
    }
    // Three probes per TTL, sent in hop order.
    EXPECT_EQ((std::vector<int>{1, 1, 1, 2, 2, 2, 3, 3, 3}), network->sentTtls);
    // One destination port for the whole trace, from the high range.
    for (uint16_t port : network->sentPorts) {
        EXPECT_EQ(network->sentPorts.front(), port);
    }
    EXPECT_GE(network->sentPorts.front(), 33433);
    EXPECT_LE(network->sentPorts.front(), 43433);
    // The first probe is as large as the initial MTU allows.
    EXPECT_EQ(32767u - 28u, network->sentSizes.front());
    EXPECT_GT(recorder->elapsed, 0);
    // The elapsed time given to the listener is the same one the trace keeps.
    EXPECT_EQ(static_cast<uint64_t>(recorder->elapsed), trace->getElapsedTimeMicros());
}

TEST_F(TraceRouteTest, OptionsAreSetBeforeEveryHop) {
    // At TTL 2 the target replies with data instead of an ICMP error, which also completes the
    // trace.
    network->route = [](int ttl, size_t) {
        return ttl < 2 ? router("198.51.100.2") : Answer{Answer::Datagram, "198.51.100.18", 0, 0};
    };
    makeTrace("198.51.100.18")->beginSync();
    ASSERT_EQ("complete", recorder->calls.back());
    // The same six options, in this order, are set once per hop, with IP_TTL last so it applies to
    // that hop's probes; two hops give twelve entries.
    const std::vector<std::pair<int, int>> perHop = {{IPPROTO_IP, IP_RECVERR}, {IPPROTO_IP, IP_RECVTTL},
                                                     {IPPROTO_IP, IP_MTU_DISCOVER}, {SOL_SOCKET, SO_RCVTIMEO},
                                                     {SOL_SOCKET, SO_SNDTIMEO}, {IPPROTO_IP, IP_TTL}};
    std::vector<std::pair<int, int>> expected(perHop);
    expected.insert(expected.end(), perHop.begin(), perHop.end());
    EXPECT_EQ(expected, network->options);
    // A datagram from the target itself: state 0 with the sender's address.
    EXPECT_EQ(Kavro::kStateReply, recorder->hops.back().hosts.front().state);
    EXPECT_EQ("198.51.100.18", recorder->hops.back().hosts.front().ip);
}

TEST_F(TraceRouteTest, UnreachableAnswerEndsTheTraceAfterItsHop) {
    network->route = [](int ttl, size_t) {
        // From TTL 2 on, the router answers network-unreachable. That answer is still reported as
        // a hop, and then onError carries ENETUNREACH.
        return ttl == 1 ? router("198.51.100.2") : Answer{Answer::NetUnreachable, "198.51.100.2", 64, 0};
    };
    makeTrace("192.0.2.7")->beginSync();
    EXPECT_EQ((std::vector<std::string>{"begin 192.0.2.7", "interface", "hop", "hop", "error"}), recorder->calls);
    EXPECT_EQ(ENETUNREACH, recorder->error.code);
    EXPECT_EQ(Kavro::Error::errnoText(ENETUNREACH), recorder->error.message);
    const TraceHost& host = recorder->hops[1].hosts.front();
    EXPECT_EQ(Kavro::kStateNetworkUnreachable, host.state);
    EXPECT_EQ(ENETUNREACH, host.error.code);
    // The address of an unreachable answer is not kept.
    EXPECT_EQ("0.0.0.0", host.ip);
}

TEST_F(TraceRouteTest, SilentPathStopsAtTheHopLimit) {
    // Nothing ever answers: 31 hops of three no-reply probes each, then code 110 with the
    // not-reached message.
    makeTrace("203.0.113.9")->beginSync();
    ASSERT_EQ(31, recorder->count("hop"));
    EXPECT_EQ("error", recorder->calls.back());
    EXPECT_EQ(110, recorder->error.code);
    EXPECT_EQ("Traceroute did not reach its destination ip.", recorder->error.message);
    for (const TraceHop& hop : recorder->hops) {
        ASSERT_EQ(3u, hop.hosts.size());
        for (const TraceHost& host : hop.hosts) {
            EXPECT_EQ(Kavro::kStateNoReply, host.state);
            EXPECT_EQ("0.0.0.0", host.ip);
        }
    }
}

TEST_F(TraceRouteTest, OverallCapCancelsAndKeepsTheUnreportedHop) {
    // At 0.2 s per reading, the 3000 ms cap runs out within a few hops, well before 31.
    systemClock->step = 200000;  // every clock reading is 0.2 s later
    auto trace = makeTrace("203.0.113.9", 3000);
    trace->beginSync();
    EXPECT_EQ(125, recorder->error.code);
    EXPECT_EQ("Traceroute was cancelled and did not complete.", recorder->error.message);
    EXPECT_TRUE(trace->isCancelled());
    EXPECT_LT(recorder->count("hop"), 31);
    // The hop under way when the cap ran out is kept in getHops() but never given to the listener,
    // hence one more.
    EXPECT_EQ(recorder->hops.size() + 1, trace->getHops().size());
}

TEST_F(TraceRouteTest, MessageTooBigLowersTheMtuAndRepeatsTheProbe) {
    // Hop 1 passes. At TTL 2, any payload above 1252 bytes (1280 - 28) draws a too-big reply
    // carrying MTU 1280, and smaller payloads reach the target.
    network->route = [this](int ttl, size_t) {
        if (ttl == 1) return router("198.51.100.2");
        if (network->sentSizes.back() > 1280 - 28) return Answer{Answer::TooBig, "198.51.100.2", 64, 1280};
        return Answer{Answer::PortUnreachable, "198.51.100.18", 63, 0};
    };
    auto trace = makeTrace("198.51.100.18");
    trace->beginSync();
    ASSERT_EQ("complete", recorder->calls.back());
    EXPECT_EQ(1280, trace->getMtu());
    ASSERT_EQ(2u, recorder->hops.size());
    EXPECT_EQ(32767, recorder->hops[0].hosts.front().mtu);
    // The too-big probe is not part of the hop; its three probes carry the new MTU.
    ASSERT_EQ(3u, recorder->hops[1].hosts.size());
    for (const TraceHost& host : recorder->hops[1].hosts) {
        EXPECT_EQ(1280, host.mtu);
        EXPECT_EQ(Kavro::kStateHopReply, host.state);
    }
    // Three 32739-byte probes for hop 1, one at TTL 2 that draws too-big, then three 1252-byte
    // probes once the MTU is 1280: seven sends.
    EXPECT_EQ((std::vector<size_t>{32739, 32739, 32739, 32739, 1252, 1252, 1252}), network->sentSizes);
}

// A reported MTU below the protocol minimum or above the current one is not believed, and
// a router that keeps answering "too big" cannot make a hop repeat without end.
TEST_F(TraceRouteTest, ImplausibleMtuReportsAreIgnoredAndRepeatsBounded) {
    // A fresh network and recorder are made for each value before makeTrace reads them. The reply
    // never changes, so every probe of every hop is answered too-big.
    for (uint32_t reported : {0u, 40u, 67u, 40000u, 65535u}) {
        SCOPED_TRACE(reported);
        network = boost::make_shared<FakeNetwork>();
        recorder = boost::make_shared<Recorder>();
        network->route = [reported](int, size_t) { return Answer{Answer::TooBig, "198.51.100.2", 64, reported}; };
        auto trace = makeTrace("198.51.100.18");
        trace->beginSync();
        EXPECT_EQ(32767, trace->getMtu());
        ASSERT_FALSE(recorder->hops.empty());
        const TraceHop& first = recorder->hops.front();
        ASSERT_EQ(3u, first.hosts.size());
        // Once the repeats run out, the hop's last probe keeps the too-big state and its errno.
        EXPECT_EQ(Kavro::kStateMessageTooBig, first.hosts.back().state);
        EXPECT_EQ(EMSGSIZE, first.hosts.back().error.code);
        // Bounded: the repeats plus the three counted probes of each hop.
        EXPECT_EQ(static_cast<size_t>(TraceRoute::kMaxMessageTooBigRepeats + 3) * recorder->hops.size(),
                  network->sentSizes.size());
    }
}

TEST_F(TraceRouteTest, RoutingLoopIsDetectedFromTheThirdHop) {
    struct Case {
        const char* name;
        std::vector<Answer> path;  // by TTL, the last repeated
        int loopHops;              // hops reported before the loop error, 0 for none
    };
    // A loop needs the same router with the same answer TTL, or with a 0 answer TTL, on
    // consecutive hops from the third on. A different answer TTL, or a repeat within the first two
    // hops, is no loop, and those paths run to the 31-hop limit.
    const std::vector<Case> cases = {
        {"same router, same answer TTL", {router("198.51.100.2", 64), router("198.51.100.10", 63),
                                          router("198.51.100.10", 63)}, 3},
        {"same router, no answer TTL", {router("198.51.100.2", 64), router("198.51.100.10", 63),
                                        router("198.51.100.10", 0)}, 3},
        {"same router, other answer TTL", {router("198.51.100.2", 64), router("198.51.100.10", 63),
                                           router("198.51.100.10", 62), silent()}, 0},
        {"repeat within the first two hops", {router("198.51.100.2", 64), router("198.51.100.2", 64),
                                              router("198.51.100.10", 63), silent()}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        network = boost::make_shared<FakeNetwork>();
        recorder = boost::make_shared<Recorder>();
        const std::vector<Answer> path = c.path;
        // Index min(ttl, size) - 1 repeats the last answer for every higher TTL; ttl starts at 1,
        // so the index never goes below 0.
        network->route = [path](int ttl, size_t) { return path[std::min<size_t>(ttl, path.size()) - 1]; };
        makeTrace("198.51.100.18")->beginSync();
        if (c.loopHops != 0) {
            EXPECT_EQ(c.loopHops, recorder->count("hop"));
            EXPECT_EQ(40, recorder->error.code);
            EXPECT_EQ("Network loop detected", recorder->error.message);
        } else {
            EXPECT_EQ(31, recorder->count("hop"));
            EXPECT_EQ(110, recorder->error.code);
        }
    }
}

// A late answer of an earlier probe makes the next send fail once: the stale answers are
// drained and the send is retried; only a second failure ends the trace.
TEST_F(TraceRouteTest, SendFailingOnAPendingErrorIsRetriedOnce) {
    network->route = [](int ttl, size_t) {
        return ttl == 1 ? router("198.51.100.2") : Answer{Answer::PortUnreachable, "198.51.100.18", 63, 0};
    };
    // The first send succeeds, the second fails once with ECONNREFUSED as if a stale reply were
    // pending, and later sends succeed. Failed sends record nothing, so two hops give six recorded
    // sends.
    network->sendErrors = {0, ECONNREFUSED, 0};
    makeTrace("198.51.100.18")->beginSync();
    EXPECT_EQ("complete", recorder->calls.back());
    EXPECT_GE(network->drains, 1);
    EXPECT_EQ(6u, network->sentTtls.size());

    network = boost::make_shared<FakeNetwork>();
    recorder = boost::make_shared<Recorder>();
    // Two failures in a row: the retry fails too, and the trace ends with EHOSTUNREACH before any
    // hop is reported.
    network->sendErrors = {EHOSTUNREACH, EHOSTUNREACH};
    makeTrace("198.51.100.18")->beginSync();
    EXPECT_EQ((std::vector<std::string>{"begin 198.51.100.18", "interface", "error"}), recorder->calls);
    EXPECT_EQ(EHOSTUNREACH, recorder->error.code);
}

TEST_F(TraceRouteTest, FailuresBeforeAndDuringTheTrace) {
    // A refused socket option ends the trace with its errno and no completion.
    network->optionFailures[IP_RECVTTL] = ENOPROTOOPT;
    makeTrace("198.51.100.18")->beginSync();
    EXPECT_EQ((std::vector<std::string>{"begin 198.51.100.18", "interface", "error"}), recorder->calls);
    EXPECT_EQ(ENOPROTOOPT, recorder->error.code);

    // A host that does not resolve: the resolver's code and nothing probed.
    recorder = boost::make_shared<Recorder>();
    network = boost::make_shared<FakeNetwork>();
    auto unresolved = makeTrace("unknown.example", 0, boost::make_shared<FailingResolver>());
    unresolved->beginSync();
    // Resolution fails before onBegin, so the error is the only call and the elapsed time stays 0.
    EXPECT_EQ((std::vector<std::string>{"error"}), recorder->calls);
    EXPECT_EQ("Unable to resolve host unknown.example", recorder->error.message);
    EXPECT_NE(0, recorder->error.code);
    EXPECT_EQ(0, recorder->elapsed);
    EXPECT_EQ(0u, unresolved->getElapsedTimeMicros());
    EXPECT_TRUE(network->sentTtls.empty());

    // Cancelled before it began: nothing is reported.
    recorder = boost::make_shared<Recorder>();
    auto cancelled = makeTrace("198.51.100.18");
    cancelled->cancel();
    cancelled->beginSync();
    EXPECT_TRUE(recorder->calls.empty());
}

// IPv6 without don't-fragment: the MTU is fixed, not reported, and the payload is empty
// rather than negative.
TEST_F(TraceRouteTest, RefusedIpv6DontFragmentFixesTheMtu) {
    network->optionFailures[IPV6_DONTFRAG] = ENOPROTOOPT;
    auto trace = makeTrace("2001:db8::5", 0);
    trace->beginSync();
    ASSERT_FALSE(recorder->hops.empty());
    EXPECT_EQ(-1, recorder->hops.front().hosts.front().mtu);
    EXPECT_EQ(32, trace->getMtu());
    EXPECT_EQ(0u, network->sentSizes.front());
}

// The real socket calls on loopback: the kernel's own port-unreachable answer, read from
// the error queue, ends the trace at the first hop.
TEST(TraceRouteLoopback, KernelAnswerIsReadFromTheErrorQueue) {
    auto recorder = boost::make_shared<Recorder>();
    auto clock = boost::make_shared<Kavro::SuiteClock>(Kavro::SuiteClockTypeMonotonic,
                                                       boost::make_shared<SteppingClock>());
    auto trace = TraceRoute::create("127.0.0.1", 2000, 3, boost::make_shared<Kavro::Posix::NameResolver>(), clock,
                                    boost::make_shared<Kavro::Posix::ThreadFactory>());
    trace->setListener(recorder);
    trace->beginSync();
    // Streaming the code and message shows the reason if the trace fails.
    ASSERT_EQ("complete", recorder->calls.back()) << recorder->error.code << " " << recorder->error.message;
    ASSERT_EQ(1u, recorder->hops.size());
    for (const TraceHost& host : recorder->hops.front().hosts) {
        EXPECT_EQ("127.0.0.1", host.ip);
        EXPECT_EQ(Kavro::kStateHopReply, host.state);
        EXPECT_GT(host.rttl, 0);
    }
    // The connected socket's interface is the loopback device, named lo on Linux.
    EXPECT_EQ("lo", recorder->interface.name);
}

// Only type 3 codes 0, 1 and 3 map to specific states; other type 3 codes and other types give
// kStateOtherError.
TEST(TraceRouteRules, UnreachableCausesAndAddressComparison) {
    EXPECT_EQ(Kavro::kStateNetworkUnreachable, TraceRoute::icmpUnreachableCause(3, 0));
    EXPECT_EQ(Kavro::kStateHostUnreachable, TraceRoute::icmpUnreachableCause(3, 1));
    EXPECT_EQ(Kavro::kStateOtherError, TraceRoute::icmpUnreachableCause(3, 2));
    EXPECT_EQ(Kavro::kStatePortUnreachable, TraceRoute::icmpUnreachableCause(3, 3));
    EXPECT_EQ(Kavro::kStateOtherError, TraceRoute::icmpUnreachableCause(3, 4));
    EXPECT_EQ(Kavro::kStateOtherError, TraceRoute::icmpUnreachableCause(11, 0));

    sockaddr_storage a{}, b{};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* b4 = reinterpret_cast<sockaddr_in*>(&b);
    a4->sin_family = b4->sin_family = AF_INET;
    inet_pton(AF_INET, "198.51.100.18", &a4->sin_addr);
    inet_pton(AF_INET, "198.51.100.18", &b4->sin_addr);
    // Only a's port is set, yet the two still compare equal, so ports take no part in the
    // comparison.
    a4->sin_port = htons(33434);
    EXPECT_EQ(0, TraceRoute::compare_addresses(a, b));
    inet_pton(AF_INET, "198.51.100.19", &b4->sin_addr);
    EXPECT_NE(0, TraceRoute::compare_addresses(a, b));
    b.ss_family = AF_INET6;
    // With a IPv4 and b IPv6, differing families compare as -1.
    EXPECT_EQ(-1, TraceRoute::compare_addresses(a, b));
}

}  // namespace
