// The socket layer over a stand-in for the socket-call table, plus a few real loopback
// exchanges.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "KavroSuite/Posix/NameResolver.h"
#include "KavroSuite/Posix/Socket.h"
#include "KavroSuite/Posix/SocketApi.h"
#include "KavroSuite/Posix/UDPSocket.h"
#include "SuiteTestLogger.h"

namespace {

using Kavro::ISocket;
using Kavro::OpResult;
using Kavro::ResolvedAddresses;
using Kavro::Posix::Socket;
using Kavro::Posix::UDPSocket;
using SuiteTest::SuiteLoggerScope;

// Stands in for the network. Descriptors are real (unconnected) sockets, so that the calls
// the socket layer makes directly (getsockopt, bind) work on them; everything else is
// scripted and recorded.
class FakeSocketApi : public Kavro::Posix::SocketApi {
public:
    // A scripted return value paired with the errno to leave behind.
    struct Outcome {
        int64_t result;
        int error;
    };

    // A scripted errno fails the call. Otherwise a real socket is created and remembered, so that
    // the destructor can release it.
    int socket(int domain, int type, int protocol) override {
        if (socketErrno != 0) {
            errno = socketErrno;
            return -1;
        }
        const int fd = ::socket(domain, type, protocol);
        sockets.push_back(fd);
        return fd;
    }
    // Descriptors are released only when the stand-in goes, so that their numbers are not
    // reused within a test and every close is counted against the right socket.
    int close(int fd) override {
        // Only counts the close. A second close of the same descriptor would show up as a count of
        // 2.
        ++closes[fd];
        return 0;
    }
    ~FakeSocketApi() override {
        std::set<int> owned(sockets.begin(), sockets.end());
        for (const auto& entry : closes) {
            owned.insert(entry.first);
        }
        for (int fd : owned) {
            ::close(fd);
        }
    }
    int connect(int, const sockaddr* address, socklen_t length) override {
        ++connects;
        // The copy is capped at the storage size, while connectedLength keeps the length the
        // caller passed.
        std::memcpy(&connectedTo, address, std::min<size_t>(length, sizeof(connectedTo)));
        connectedLength = length;
        // connectOutcome is reused for every connect, so every socket in a test gets the same
        // outcome.
        return static_cast<int>(take(connectOutcome));
    }
    int poll(pollfd* fds, nfds_t, int timeoutMs) override {
        pollTimeouts.push_back(timeoutMs);
        // An empty or used-up script answers 0, which the socket layer treats as a time-out.
        if (pollScript.empty()) {
            return 0;
        }
        const Outcome outcome = pollScript.front();
        pollScript.pop_front();
        if (outcome.result > 0) {
            // A positive result marks only the first descriptor writable, the one a connect wait
            // polls.
            fds[0].revents = POLLOUT;
        }
        // errno is set even on success, from the script's second value.
        errno = outcome.error;
        return static_cast<int>(outcome.result);
    }
    int setsockopt(int, int level, int name, const void* value, socklen_t length) override {
        // Every call is recorded with its raw value bytes, whether it fails or not.
        options.push_back({level, name, std::string(static_cast<const char*>(value), length)});
        // Failures are matched by option name alone, whatever the level.
        const auto failure = optionFailures.find(name);
        if (failure != optionFailures.end()) {
            errno = failure->second;
            return -1;
        }
        return 0;
    }
    int fcntl(int fd, int command, long argument) override {
        if (command == fcntlFailCommand) {
            errno = EBADF;
            return -1;
        }
        if (command == F_GETFL) {
            // Unknown descriptors report flags 0, because the map default-inserts them.
            return fileFlags[fd];
        }
        if (command == F_SETFL) {
            fileFlags[fd] = static_cast<int>(argument);
            // Each F_SETFL is kept in order, so tests can see the mode switched before a connect.
            flagHistory.push_back(static_cast<int>(argument));
        }
        return 0;
    }
    // Transfers record the requested length and flags and return transferOutcome. The buffer is
    // never touched, so tests may pass lengths far beyond it.
    int64_t recv(int, void*, size_t length, int flags) override {
        lengths.push_back(length);
        lastFlags = flags;
        return take(transferOutcome);
    }
    int64_t send(int, const void*, size_t length, int flags) override {
        lengths.push_back(length);
        lastFlags = flags;
        return take(transferOutcome);
    }
    int64_t recvfrom(int, void*, size_t length, int flags, sockaddr*, socklen_t*) override {
        lengths.push_back(length);
        lastFlags = flags;
        return take(transferOutcome);
    }
    int64_t sendto(int, const void*, size_t length, int flags, const sockaddr* to, socklen_t toLength) override {
        lengths.push_back(length);
        lastFlags = flags;
        // Keeps the datagram destination in the same fields connect uses, so tests can read its
        // port.
        std::memcpy(&connectedTo, to, std::min<size_t>(toLength, sizeof(connectedTo)));
        connectedLength = toLength;
        return take(transferOutcome);
    }
    int shutdown(int fd, int how) override {
        shutdowns.push_back({fd, how});
        return 0;
    }
    int getsockname(int, sockaddr* address, socklen_t* length) override {
        if (getsocknameFails) {
            errno = EBADF;
            return -1;
        }
        // Always copies an IPv6-sized block from localAddress; tests fill it with an IPv4 address
        // through setLocalAddress.
        std::memcpy(address, &localAddress, sizeof(sockaddr_in6));
        *length = sizeof(sockaddr_in6);
        return 0;
    }
    int getnameinfo(const sockaddr* address, socklen_t length, char* host, socklen_t hostLength,
                    char* service, socklen_t serviceLength, int flags) override {
        if (nameInfoStatus != 0) {
            return nameInfoStatus;
        }
        // With no scripted status, the real conversion runs on the address from getsockname.
        return SocketApi::getnameinfo(address, length, host, hostLength, service, serviceLength, flags);
    }
    int vioctl(int, unsigned long request, va_list arguments) override {
        // The first variadic argument is taken as the interface request, and its name is recorded
        // before any scripted failure.
        ifreq* interfaceRequest = static_cast<ifreq*>(va_arg(arguments, void*));
        requests.push_back({request, interfaceRequest->ifr_name});
        if (ioctlErrno != 0) {
            errno = ioctlErrno;
            return -1;
        }
        if (request == SIOCGIFHWADDR) {
            // Copies the scripted 6-byte hardware address into the request.
            std::memcpy(interfaceRequest->ifr_hwaddr.sa_data, hardwareAddress, 6);
        } else if (request == SIOCGIFADDR) {
            sockaddr_in* address = reinterpret_cast<sockaddr_in*>(&interfaceRequest->ifr_addr);
            address->sin_family = AF_INET;
            inet_pton(AF_INET, interfaceAddress.c_str(), &address->sin_addr);
        }
        return 0;
    }
    int getifaddrs(ifaddrs** list) override {
        ++interfaceWalks;
        if (getifaddrsErrno != 0) {
            errno = getifaddrsErrno;
            return -1;
        }
        *list = interfaces;
        return 0;
    }
    // Records the release instead of freeing, because the entries are owned by an InterfaceList.
    void freeifaddrs(ifaddrs* list) override { freed.push_back(list); }

    struct Option {
        int level;
        int name;
        std::string value;
    };

    bool hasOption(int level, int name) const {
        for (const Option& option : options) {
            if (option.level == level && option.name == name) {
                return true;
            }
        }
        return false;
    }

    // Scripted outcomes and records.
    int socketErrno = 0;
    // Default outcome: the connect completes at once.
    Outcome connectOutcome{0, 0};
    std::deque<Outcome> pollScript;
    std::map<int, int> optionFailures;
    // -1 matches no fcntl command, so nothing fails by default.
    int fcntlFailCommand = -1;
    Outcome transferOutcome{0, 0};
    bool getsocknameFails = false;
    sockaddr_storage localAddress{};
    int nameInfoStatus = 0;
    int ioctlErrno = 0;
    unsigned char hardwareAddress[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x0E};
    std::string interfaceAddress = "127.0.0.1";
    int getifaddrsErrno = 0;
    ifaddrs* interfaces = nullptr;

    std::vector<int> sockets;
    std::map<int, int> closes;
    int connects = 0;
    sockaddr_storage connectedTo{};
    socklen_t connectedLength = 0;
    std::vector<int> pollTimeouts;
    std::vector<Option> options;
    std::map<int, int> fileFlags;
    std::vector<int> flagHistory;
    std::vector<size_t> lengths;
    int lastFlags = -1;
    std::vector<std::pair<int, int>> shutdowns;
    std::vector<std::pair<unsigned long, std::string>> requests;
    int interfaceWalks = 0;
    std::vector<ifaddrs*> freed;

private:
    static int64_t take(const Outcome& outcome) {
        // errno is set before returning, so the code under test sees the scripted error with the
        // failed result.
        errno = outcome.error;
        return outcome.result;
    }
};

// Numeric-only lookup through the real getaddrinfo with stream hints. An unparseable text gives an
// empty pointer.
boost::shared_ptr<const ResolvedAddresses> numericAddresses(const char* text) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &list) != 0) {
        return boost::shared_ptr<const ResolvedAddresses>();
    }
    return boost::make_shared<ResolvedAddresses>(list);
}

boost::shared_ptr<const ResolvedAddresses> emptyAddresses() {
    // A list with no entries, unlike the empty pointer from a failed lookup.
    return boost::make_shared<ResolvedAddresses>(nullptr);
}

struct SuiteSocketTest : ::testing::Test {
    boost::shared_ptr<FakeSocketApi> api = boost::make_shared<FakeSocketApi>();
    SuiteLoggerScope logger;

    std::unique_ptr<Socket> makeSocket(uint8_t timeout = 0, int sendSize = -1, int receiveSize = -1) {
        // Timeout 0 and buffer sizes of -1 are the defaults the tests below expect: 3-second waits
        // and no buffer-size options.
        return std::make_unique<Socket>(api, numericAddresses("192.0.2.1"), 80, timeout, sendSize, receiveSize);
    }

    // An open, connected stream socket (the stand-in connects at once).
    std::unique_ptr<Socket> connectedSocket(uint8_t flags = 0) {
        std::unique_ptr<Socket> socket = makeSocket();
        socket->setTransferFlags(flags);
        const OpResult<int> opened = socket->open();
        EXPECT_TRUE(opened.success) << opened.error.message;
        // Clears what open() logged, so tests see only the records of their own steps.
        logger->clear();
        return socket;
    }

    // Looks up with count and at instead of operator[], so asking never adds an entry to closes
    // and never changes its size.
    int closesOf(int fd) const { return api->closes.count(fd) != 0 ? api->closes.at(fd) : 0; }
};

TEST_F(SuiteSocketTest, ConnectTimeoutFailsWith110AndWaitsThreeSecondsByDefault) {
    // The connect reports "in progress", and the empty poll script then answers 0, a time-out.
    api->connectOutcome = {-1, EINPROGRESS};
    int fd = -1;
    {
        std::unique_ptr<Socket> socket = makeSocket(0);
        const OpResult<int> opened = socket->open();
        fd = socket->getfd();
        EXPECT_FALSE(opened.success);
        EXPECT_EQ(Kavro::Error(110, "Timeout occurred in connect."), opened.error);
        EXPECT_FALSE(socket->isConnected());
        EXPECT_TRUE(socket->isInitialized());

        // Switched to non-blocking before the connect.
        ASSERT_FALSE(api->flagHistory.empty());
        EXPECT_NE(0, api->flagHistory.front() & O_NONBLOCK);
        ASSERT_EQ(1u, api->pollTimeouts.size());
        // The wait is computed from the remaining time of the 3-second default, so it is just
        // under 3000 ms.
        EXPECT_GT(api->pollTimeouts[0], 2000);
        EXPECT_LE(api->pollTimeouts[0], 3000);
        EXPECT_EQ(std::vector<std::string>{"Timeout occurred in connect."},
                  logger->texts(Kavro::LogLevelWarning));
    }
    // The destructor closes the descriptor once; a failed open does not close it earlier.
    EXPECT_EQ(1, closesOf(fd));
    EXPECT_TRUE(api->shutdowns.empty());  // never connected: nothing to shut down
}

TEST_F(SuiteSocketTest, ConnectWaitUsesTheGivenTimeout) {
    api->connectOutcome = {-1, EINPROGRESS};
    std::unique_ptr<Socket> socket = makeSocket(7);
    EXPECT_EQ(110, socket->open().error.code);
    ASSERT_EQ(1u, api->pollTimeouts.size());
    // A timeout of 7 gives a poll wait just under 7000 ms.
    EXPECT_GT(api->pollTimeouts[0], 6000);
    EXPECT_LE(api->pollTimeouts[0], 7000);
}

TEST_F(SuiteSocketTest, InterruptedWaitResumesAndCompletesTheConnect) {
    api->connectOutcome = {-1, EINPROGRESS};
    // The first poll is interrupted; the second reports the socket writable.
    api->pollScript = {{-1, EINTR}, {1, 0}};
    std::unique_ptr<Socket> socket = makeSocket();
    const OpResult<int> opened = socket->open();
    ASSERT_TRUE(opened.success) << opened.error.message;
    EXPECT_TRUE(socket->isConnected());
    // One poll per attempt: the interrupted wait is resumed, not treated as failure.
    EXPECT_EQ(2u, api->pollTimeouts.size());
    EXPECT_EQ(0, api->fileFlags[socket->getfd()] & O_NONBLOCK);  // blocking again

    // The destination is the current address with the port.
    const sockaddr_in* destination = reinterpret_cast<const sockaddr_in*>(&api->connectedTo);
    EXPECT_EQ(htons(80), destination->sin_port);
    // The destination length is that of an IPv4 address, not of the whole storage.
    EXPECT_EQ(sizeof(sockaddr_in), api->connectedLength);

    // Receive and send time-outs of 3 seconds.
    timeval expected{3, 0};
    int timeouts = 0;
    for (const FakeSocketApi::Option& option : api->options) {
        if (option.name == SO_RCVTIMEO || option.name == SO_SNDTIMEO) {
            ASSERT_EQ(sizeof(timeval), option.value.size());
            EXPECT_EQ(0, std::memcmp(&expected, option.value.data(), sizeof(timeval)));
            ++timeouts;
        }
    }
    // Exactly one receive and one send time-out option are set, both from the 3-second default.
    EXPECT_EQ(2, timeouts);
}

TEST_F(SuiteSocketTest, ConnectFailures) {
    struct Case {
        FakeSocketApi::Outcome connect;
        std::deque<FakeSocketApi::Outcome> poll;
        int code;
        std::string warning;
    };
    // An immediate refusal and a failed wait report their errno with differently worded warnings.
    const std::vector<Case> cases = {
        {{-1, ECONNREFUSED}, {}, ECONNREFUSED,
         "Connect failed: [" + std::to_string(ECONNREFUSED) + "] " + std::strerror(ECONNREFUSED)},
        {{-1, EINPROGRESS}, {{-1, ENOMEM}}, ENOMEM,
         "Error connecting: " + std::to_string(ENOMEM) + " - " + std::strerror(ENOMEM)},
    };
    for (const Case& c : cases) {
        logger->clear();
        api->connectOutcome = c.connect;
        api->pollScript = c.poll;
        std::unique_ptr<Socket> socket = makeSocket();
        const OpResult<int> opened = socket->open();
        EXPECT_FALSE(opened.success);
        EXPECT_EQ(c.code, opened.error.code);
        EXPECT_EQ(std::vector<std::string>{c.warning}, logger->texts(Kavro::LogLevelWarning));
    }
}

TEST_F(SuiteSocketTest, OpenGuardsAndSocketFailure) {
    std::unique_ptr<Socket> socket = connectedSocket();
    const OpResult<int> again = socket->open();
    EXPECT_FALSE(again.success);
    // A second open on an initialised socket fails without touching the descriptor.
    EXPECT_EQ(Kavro::Error(-1, "Failed to open socket -- socket has already been initialized."), again.error);
    EXPECT_EQ(std::vector<std::string>{"Failed to open socket -- socket has already been initialized."},
              logger->texts(Kavro::LogLevelWarning));

    // Both an empty pointer and a list with no entries count as no destination, for stream and
    // datagram sockets alike.
    for (auto addresses : {boost::shared_ptr<const ResolvedAddresses>(), emptyAddresses()}) {
        logger->clear();
        Socket stream(api, addresses, 80, 0, -1, -1);
        UDPSocket datagram(api, addresses, 9);
        for (ISocket* s : std::vector<ISocket*>{&stream, &datagram}) {
            const OpResult<int> opened = s->open();
            EXPECT_EQ(Kavro::Error(-1, "No destination address provided"), opened.error);
            EXPECT_FALSE(s->isInitialized());
        }
        // One warning per socket; the first comes from the stream socket.
        EXPECT_EQ(2u, logger->texts(Kavro::LogLevelWarning).size());
        EXPECT_EQ("Cannot open connection - no destination address.", logger->texts(Kavro::LogLevelWarning)[0]);
    }

    logger->clear();
    api->socketErrno = EMFILE;
    std::unique_ptr<Socket> refused = makeSocket();
    EXPECT_EQ(EMFILE, refused->open().error.code);
    EXPECT_FALSE(refused->isInitialized());
    UDPSocket datagram(api, numericAddresses("192.0.2.1"), 9);
    EXPECT_EQ(EMFILE, datagram.open().error.code);
    // The stream failure is not warned here; only the datagram socket logs its failure text.
    EXPECT_EQ(std::vector<std::string>{std::string("Error opening UDP socket -- ") + std::strerror(EMFILE)},
              logger->texts(Kavro::LogLevelWarning));
}

TEST_F(SuiteSocketTest, OptionsAtOpen) {
    std::unique_ptr<Socket> socket = makeSocket(0, 8192, 65536);
    socket->setTransferFlags(ISocket::kTransferNoDelay);
    // Only the receive buffer option fails, with ENOBUFS.
    api->optionFailures[SO_RCVBUF] = ENOBUFS;
    const OpResult<int> opened = socket->open();
    ASSERT_TRUE(opened.success);  // buffer-size failures only warn
    EXPECT_TRUE(api->hasOption(SOL_SOCKET, SO_REUSEADDR));
    EXPECT_TRUE(api->hasOption(IPPROTO_TCP, TCP_NODELAY));
    EXPECT_TRUE(api->hasOption(SOL_SOCKET, SO_SNDBUF));
    const std::vector<std::string> infos = {"Setting receive buffer size to 65536",
                                            "Setting send buffer size to 8192"};
    // The receive size is logged before the send size.
    EXPECT_EQ(infos, logger->texts(Kavro::LogLevelInfo));
    EXPECT_EQ(std::vector<std::string>{std::string("Error setting receive buffer size (") +
                                       std::strerror(ENOBUFS) + ")"},
              logger->texts(Kavro::LogLevelWarning));

    // Without the flag no TCP_NODELAY; a failing receive time-out fails the open.
    logger->clear();
    api->options.clear();
    // The receive time-out fails, while every other option succeeds.
    api->optionFailures = {{SO_RCVTIMEO, ENOPROTOOPT}};
    std::unique_ptr<Socket> second = makeSocket();
    const OpResult<int> failed = second->open();
    EXPECT_EQ(ENOPROTOOPT, failed.error.code);
    EXPECT_FALSE(api->hasOption(IPPROTO_TCP, TCP_NODELAY));
    // With sizes of -1, no send buffer option is ever set.
    EXPECT_FALSE(api->hasOption(SOL_SOCKET, SO_SNDBUF));  // -1 leaves the default
    EXPECT_EQ(std::vector<std::string>{std::string("setsockopt rcvtimeo failed (") +
                                       std::strerror(ENOPROTOOPT) + ")"},
              logger->texts(Kavro::LogLevelWarning));
}

TEST_F(SuiteSocketTest, SetBufferSizeActsOnlyOnBufferOptionsWithSizes) {
    std::unique_ptr<Socket> socket = makeSocket();
    // A size of -1 and an option other than a buffer size are both ignored without any call.
    EXPECT_EQ(0, socket->setBufferSize(5, SO_RCVBUF, -1));
    EXPECT_EQ(0, socket->setBufferSize(5, SO_KEEPALIVE, 10));
    EXPECT_TRUE(api->options.empty());
    // Zero counts as a size and is applied and logged.
    EXPECT_EQ(0, socket->setBufferSize(5, SO_SNDBUF, 0));
    ASSERT_EQ(1u, api->options.size());
    EXPECT_EQ(SO_SNDBUF, api->options[0].name);
    EXPECT_EQ(std::vector<std::string>{"Setting send buffer size to 0"}, logger->texts(Kavro::LogLevelInfo));
}

TEST_F(SuiteSocketTest, BlockingModeFailuresWarnAndFailTheOpen) {
    api->fcntlFailCommand = F_SETFL;
    std::unique_ptr<Socket> socket = makeSocket();
    const OpResult<int> opened = socket->open();
    EXPECT_FALSE(opened.success);
    // The code must come from fcntl's errno, saved before logging could change it.
    EXPECT_EQ(EBADF, opened.error.code);  // fcntl's error, not one left by the logger
    EXPECT_EQ(std::vector<std::string>{std::string("Error m_socketApi->fcntl(..., F_SETFL) (") +
                                       std::strerror(EBADF) + ")"},
              logger->texts(Kavro::LogLevelWarning));
    // The open stops before any connect attempt.
    EXPECT_EQ(0, api->connects);
}

TEST_F(SuiteSocketTest, AddressBinding) {
    struct Case {
        Kavro::Config::Binding binding;
        int code;  // 0: success
    };
    // A None binding ignores its name, and an empty address and an unknown type act as no binding.
    // Only unparseable address texts fail.
    const std::vector<Case> cases = {
        {Kavro::Config::Binding(Kavro::Config::Binding::None, "eth0"), 0},
        {Kavro::Config::Binding(Kavro::Config::Binding::Address, ""), 0},
        {Kavro::Config::Binding(Kavro::Config::Binding::Address, "127.0.0.1"), 0},
        {Kavro::Config::Binding(static_cast<Kavro::Config::Binding::Type>(7), "127.0.0.1"), 0},
        // A text that does not parse reports EINVAL, never a stale errno.
        {Kavro::Config::Binding(Kavro::Config::Binding::Address, "not-an-address"), EINVAL},
        {Kavro::Config::Binding(Kavro::Config::Binding::Address, "fe80::zz"), EINVAL},
    };
    for (const Case& c : cases) {
        logger->clear();
        // A stale errno is planted, so a code taken from errno rather than set explicitly would
        // show as ENOENT.
        errno = ENOENT;
        std::unique_ptr<Socket> socket = makeSocket();
        socket->setBinding(c.binding);
        const OpResult<int> opened = socket->open();
        EXPECT_EQ(c.code == 0, opened.success) << c.binding.value;
        if (c.code != 0) {
            EXPECT_EQ(c.code, opened.error.code) << c.binding.value;
            // The message embeds 22, the EINVAL value on this platform.
            EXPECT_EQ(std::vector<std::string>{"Bind failed: [22] " + std::string(std::strerror(EINVAL))},
                      logger->texts(Kavro::LogLevelWarning));
        }
    }
}

TEST_F(SuiteSocketTest, DeviceBindingFallsBackToTheInterfaceAddress) {
    // Device binding is refused, which forces the interface address fallback.
    api->optionFailures[SO_BINDTODEVICE] = EPERM;
    std::unique_ptr<Socket> socket = makeSocket();
    socket->setBinding(Kavro::Config::Binding(Kavro::Config::Binding::Interface, "test0"));
    const OpResult<int> opened = socket->open();
    ASSERT_TRUE(opened.success) << opened.error.message;
    ASSERT_EQ(1u, api->requests.size());
    // The fallback asks for the interface's address, with the name unchanged.
    EXPECT_EQ(static_cast<unsigned long>(SIOCGIFADDR), api->requests[0].first);
    EXPECT_EQ("test0", api->requests[0].second);
    ASSERT_EQ(2u, api->sockets.size());  // the socket and the auxiliary one
    // The auxiliary socket used for the request is closed once, while the main socket stays open.
    EXPECT_EQ(1, closesOf(api->sockets[1]));
    sockaddr_in bound{};
    socklen_t length = sizeof(bound);
    ASSERT_EQ(0, getsockname(socket->getfd(), reinterpret_cast<sockaddr*>(&bound), &length));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), bound.sin_addr.s_addr);

    // The request fails: its error, auxiliary socket closed.
    api->ioctlErrno = ENODEV;
    std::unique_ptr<Socket> second = makeSocket();
    second->setBinding(Kavro::Config::Binding(Kavro::Config::Binding::Interface, "test0"));
    EXPECT_EQ(ENODEV, second->open().error.code);
    // When the request fails, its errno is returned and the auxiliary socket is still closed.
    EXPECT_EQ(1, closesOf(api->sockets.back()));

    // A name too long for an interface request: the device binding's own error.
    std::unique_ptr<Socket> third = makeSocket();
    // The name is 16 characters, which leaves no room for a terminator in a 16-byte interface
    // name. The fallback is skipped and the device binding's EPERM is reported.
    third->setBinding(Kavro::Config::Binding(Kavro::Config::Binding::Interface, "sixteen-chars-xx"));
    const size_t socketsBefore = api->sockets.size();
    EXPECT_EQ(EPERM, third->open().error.code);
    EXPECT_EQ(socketsBefore + 1, api->sockets.size());  // no auxiliary socket
}

TEST_F(SuiteSocketTest, DescriptorIsShutDownByCloseAndClosedOnceByTheDestructor) {
    int fd = -1;
    {
        std::unique_ptr<Socket> socket = connectedSocket();
        fd = socket->getfd();
        EXPECT_TRUE(socket->isConnected());
        // close() shuts the connection down but keeps the descriptor until destruction.
        socket->close();
        EXPECT_FALSE(socket->isConnected());
        EXPECT_TRUE(socket->isInitialized());  // the descriptor stays open
        socket->close();                       // nothing more
        // No close yet; the descriptor is released only by the destructor.
        EXPECT_EQ(0, closesOf(fd));
    }
    ASSERT_EQ(1u, api->shutdowns.size());
    // Both directions are shut down, once, despite the two close() calls.
    EXPECT_EQ(std::make_pair(fd, static_cast<int>(SHUT_RDWR)), api->shutdowns[0]);
    EXPECT_EQ(1, closesOf(fd));

    // Never opened: nothing to close.
    api->shutdowns.clear();
    const size_t before = api->closes.size();
    { std::unique_ptr<Socket> unopened = makeSocket(); unopened->close(); }
    // An unopened socket neither closes nor shuts down anything.
    EXPECT_EQ(before, api->closes.size());
    EXPECT_TRUE(api->shutdowns.empty());

    // Destroyed while connected: shut down, then closed once.
    {
        std::unique_ptr<Socket> socket = connectedSocket();
        fd = socket->getfd();
    }
    EXPECT_EQ(1u, api->shutdowns.size());
    EXPECT_EQ(1, closesOf(fd));
}

TEST_F(SuiteSocketTest, AdoptedDescriptorIsConnectedAndBlocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The descriptor starts non-blocking, to show that adoption clears only O_NONBLOCK.
    api->fileFlags[fd] = O_NONBLOCK | O_RDWR;
    {
        Socket adopted(api, fd);
        EXPECT_TRUE(adopted.isConnected());
        EXPECT_EQ(fd, adopted.getfd());
        // O_RDWR is kept; only the non-blocking bit is cleared.
        EXPECT_EQ(O_RDWR, api->fileFlags[fd]);
        EXPECT_EQ("", adopted.getHost());
        // An adopted descriptor has no address list, so host and port are empty and 0.
        EXPECT_EQ(0, adopted.getPort());
    }
    EXPECT_EQ(1u, api->shutdowns.size());
    EXPECT_EQ(1, closesOf(fd));
}

TEST_F(SuiteSocketTest, HostAndPortComeFromTheAddresses) {
    std::unique_ptr<Socket> socket = makeSocket();
    EXPECT_EQ("192.0.2.1", socket->getHost());
    EXPECT_EQ(80, socket->getPort());
    // Before open() there is no descriptor, so getfd() is -1.
    EXPECT_EQ(-1, socket->getfd());
    EXPECT_FALSE(socket->isInitialized());
}

// The EAGAIN rules, for every transfer operation.
TEST_F(SuiteSocketTest, EagainRules) {
    enum Operation { StreamRead, StreamWrite, DatagramRead, DatagramWrite };
    struct Case {
        Operation operation;
        int error;
        bool eagainIsNoError;
        bool succeeds;
        Kavro::LogLevel level;
        std::string text;
    };
    const std::string again = std::strerror(EAGAIN);
    const std::string reset = std::strerror(ECONNRESET);
    // EAGAIN counts as success only when the caller allows it. Stream sockets log that at info
    // level, datagram sockets at warning. Other errors fail whatever the setting, and the texts
    // embed 11 as EAGAIN's value.
    const std::vector<Case> cases = {
        {StreamRead, EAGAIN, true, true, Kavro::LogLevelInfo, "Received EAGAIN, not counting as error."},
        {StreamRead, EAGAIN, false, false, Kavro::LogLevelWarning, "Receive error: 11 (" + again + ")"},
        {StreamRead, ECONNRESET, true, false, Kavro::LogLevelWarning,
         "Receive error: " + std::to_string(ECONNRESET) + " (" + reset + ")"},
        {StreamWrite, EAGAIN, true, true, Kavro::LogLevelInfo, "Received EAGAIN, not counting as error."},
        {StreamWrite, EAGAIN, false, false, Kavro::LogLevelWarning, "Write error: 11 (" + again + ")"},
        {DatagramRead, EAGAIN, true, true, Kavro::LogLevelWarning, "Received EAGAIN, not counting as error."},
        {DatagramRead, EAGAIN, false, false, Kavro::LogLevelWarning, "recvfrom failed: " + again},
        {DatagramWrite, EAGAIN, true, true, Kavro::LogLevelWarning, "Received EAGAIN, not counting as error."},
        {DatagramWrite, ECONNRESET, true, false, Kavro::LogLevelWarning, "sendto failed: " + reset},
    };
    for (const Case& c : cases) {
        // Fresh sockets per case, so every case starts connected and open.
        std::unique_ptr<Socket> stream = connectedSocket();
        UDPSocket datagram(api, numericAddresses("192.0.2.1"), 9);
        ASSERT_TRUE(datagram.open().success);
        logger->clear();
        api->transferOutcome = {-1, c.error};
        char buffer[16];
        // A placeholder; every branch of the switch overwrites it.
        OpResult<long> result = OpResult<long>::failure(0, "");
        switch (c.operation) {
            case StreamRead: result = stream->read(buffer, sizeof(buffer), c.eagainIsNoError, false); break;
            case StreamWrite: result = stream->write(buffer, sizeof(buffer), c.eagainIsNoError, false); break;
            case DatagramRead: result = datagram.read(buffer, sizeof(buffer), c.eagainIsNoError, false); break;
            case DatagramWrite: result = datagram.write(buffer, sizeof(buffer), c.eagainIsNoError, false); break;
        }
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.succeeds, result.success);
        // Failures and tolerated EAGAIN both report a count of 0.
        EXPECT_EQ(0, result.value);
        if (!c.succeeds) {
            EXPECT_EQ(c.error, result.error.code);
        }
        const std::vector<SuiteTest::LogRecord> records = logger->records();
        // Exactly one record per call, whether it succeeds or fails.
        ASSERT_EQ(1u, records.size());
        EXPECT_EQ(c.level, records[0].level);
        EXPECT_EQ(c.text, records[0].text);
    }
}

TEST_F(SuiteSocketTest, TransfersReturnCountsAndUseTheFlags) {
    std::unique_ptr<Socket> socket =
        connectedSocket(ISocket::kTransferWaitAll | ISocket::kTransferDiscard | ISocket::kTransferMore);
    char buffer[64];
    api->transferOutcome = {17, 0};
    // With flags applied, a read uses MSG_TRUNC for discard and MSG_WAITALL; the more flag is not
    // used on reads.
    EXPECT_EQ(17, socket->read(buffer, sizeof(buffer), false, true).value);
    EXPECT_EQ(MSG_TRUNC | MSG_WAITALL, api->lastFlags);
    EXPECT_EQ(17, socket->read(buffer, sizeof(buffer), false, false).value);
    // Without flags applied, a read passes no flags at all.
    EXPECT_EQ(0, api->lastFlags);
    EXPECT_EQ(17, socket->write(buffer, sizeof(buffer), false, true).value);
    // Writes always carry MSG_NOSIGNAL; applied flags add MSG_MORE.
    EXPECT_EQ(MSG_NOSIGNAL | MSG_MORE, api->lastFlags);
    EXPECT_EQ(17, socket->write(std::string("text"), false).value);
    EXPECT_EQ(MSG_NOSIGNAL, api->lastFlags);
    // The string write sends exactly the string's length.
    EXPECT_EQ(4u, api->lengths.back());

    api->transferOutcome = {0, 0};
    const OpResult<long> closedByPeer = socket->read(buffer, sizeof(buffer), false, false);
    // A read of 0 bytes, the peer's orderly close, succeeds quietly with count 0.
    EXPECT_TRUE(closedByPeer.success);
    EXPECT_EQ(0, closedByPeer.value);
    EXPECT_TRUE(logger->records().empty());
}

TEST_F(SuiteSocketTest, ByteCountsAreClampedNotWrapped) {
    std::unique_ptr<Socket> socket = connectedSocket();
    UDPSocket datagram(api, numericAddresses("192.0.2.1"), 9);
    ASSERT_TRUE(datagram.open().success);
    char buffer[1];
    api->transferOutcome = {0, 0};
    // 2^32 + 5 would wrap to 5 in a 32-bit count.
    const uint64_t huge = (uint64_t(1) << 32) + 5;
    socket->read(buffer, huge, false, false);
    socket->write(buffer, huge, false, false);
    datagram.read(buffer, huge, false, false);
    datagram.write(buffer, huge, false, false);
    socket->read(buffer, 2147483647u, false, false);
    socket->read(buffer, 3, false, false);
    // Every length above 2147483647, the largest 32-bit signed value, is capped to it. That value
    // itself and small lengths pass unchanged.
    const std::vector<size_t> expected = {2147483647u, 2147483647u, 2147483647u, 2147483647u,
                                          2147483647u, 3u};
    EXPECT_EQ(expected, api->lengths);
}

TEST_F(SuiteSocketTest, TransfersOnUnusableSocketsFail) {
    char buffer[4];
    std::unique_ptr<Socket> unopened = makeSocket();
    EXPECT_EQ(Kavro::Error(-1, "Cannot read from uninitialized socket."),
              unopened->read(buffer, 4, true, false).error);
    EXPECT_EQ(Kavro::Error(-1, "Cannot write to uninitialized socket."),
              unopened->write(buffer, 4, true, false).error);
    const std::vector<std::string> warnings = {"Cannot read from uninitialized socket.",
                                               "Cannot write to uninitialized socket."};
    EXPECT_EQ(warnings, logger->texts(Kavro::LogLevelWarning));

    // Once closed, the stream socket fails quietly.
    std::unique_ptr<Socket> closed = connectedSocket();
    closed->close();
    EXPECT_FALSE(closed->read(buffer, 4, true, false).success);
    EXPECT_FALSE(closed->write(buffer, 4, true, false).success);
    // A closed stream socket fails quietly, with no record.
    EXPECT_TRUE(logger->records().empty());

    // The datagram socket is guarded by its descriptor only, and always warns.
    UDPSocket datagram(api, numericAddresses("192.0.2.1"), 9);
    EXPECT_FALSE(datagram.read(buffer, 4, true, false).success);
    EXPECT_FALSE(datagram.write(buffer, 4, true, false).success);
    // The never-opened datagram socket gives the same warnings as the unopened stream socket.
    EXPECT_EQ(warnings, logger->texts(Kavro::LogLevelWarning));
    // None of the refused transfers reached the socket calls.
    EXPECT_TRUE(api->lengths.empty());
}

TEST_F(SuiteSocketTest, DatagramOpenFixesTheDestinationWithoutSending) {
    UDPSocket datagram(api, numericAddresses("192.0.2.1"), 4242);
    ASSERT_TRUE(datagram.open().success);
    EXPECT_TRUE(datagram.isInitialized());
    EXPECT_FALSE(datagram.isConnected());
    // A datagram open makes no connect call and sends nothing.
    EXPECT_EQ(0, api->connects);
    EXPECT_TRUE(api->lengths.empty());
    api->transferOutcome = {3, 0};
    EXPECT_EQ(3, datagram.write(std::string("abc"), false).value);
    // The write goes through sendto to the opened destination and port.
    EXPECT_EQ(htons(4242), reinterpret_cast<const sockaddr_in*>(&api->connectedTo)->sin_port);
    EXPECT_EQ(0, api->lastFlags);
}

// Interface lists built by hand.
class InterfaceList {
public:
    // Entries, names and addresses are held by unique pointers, so the raw pointers linked into
    // the list stay valid until the list object goes.
    InterfaceList& add(const char* name, const char* address) {
        auto entry = std::make_unique<ifaddrs>();
        std::memset(entry.get(), 0, sizeof(ifaddrs));
        m_names.push_back(std::make_unique<std::string>(name));
        // ifa_name points into the owned string's buffer.
        entry->ifa_name = &(*m_names.back())[0];
        if (address != nullptr) {
            auto storage = std::make_unique<sockaddr_storage>();
            std::memset(storage.get(), 0, sizeof(sockaddr_storage));
            // A colon in the text selects IPv6; anything else is parsed as IPv4.
            if (std::strchr(address, ':') != nullptr) {
                sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(storage.get());
                in6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, address, &in6->sin6_addr);
            } else {
                sockaddr_in* in4 = reinterpret_cast<sockaddr_in*>(storage.get());
                in4->sin_family = AF_INET;
                inet_pton(AF_INET, address, &in4->sin_addr);
            }
            entry->ifa_addr = reinterpret_cast<sockaddr*>(storage.get());
            m_addresses.push_back(std::move(storage));
        }
        if (!m_entries.empty()) {
            // Links the previous tail, so head() reaches every entry in insertion order.
            m_entries.back()->ifa_next = entry.get();
        }
        m_entries.push_back(std::move(entry));
        return *this;
    }
    ifaddrs* head() { return m_entries.empty() ? nullptr : m_entries.front().get(); }

private:
    std::vector<std::unique_ptr<ifaddrs>> m_entries;
    std::vector<std::unique_ptr<std::string>> m_names;
    std::vector<std::unique_ptr<sockaddr_storage>> m_addresses;
};

void setLocalAddress(FakeSocketApi& api, const char* text) {
    std::memset(&api.localAddress, 0, sizeof(api.localAddress));
    sockaddr_in* local = reinterpret_cast<sockaddr_in*>(&api.localAddress);
    local->sin_family = AF_INET;
    inet_pton(AF_INET, text, &local->sin_addr);
}

TEST_F(SuiteSocketTest, InterfaceWalkSkipsEntriesWithoutAddressAndFindsTheLocalOne) {
    InterfaceList interfaces;
    interfaces.add("tun0", nullptr)  // no address: must be skipped, not dereferenced
        .add("eth1", "fd00::5")
        .add("docker0", "10.0.0.7")
        .add("eth0", "10.0.0.5")
        .add("eth0:1", "10.0.0.5");
    api->interfaces = interfaces.head();
    setLocalAddress(*api, "10.0.0.5");

    int fd = -1;
    {
        UDPSocket probe(api, numericAddresses("10.0.0.9"), 9);
        ASSERT_TRUE(probe.open().success);
        fd = probe.getfd();
        const ISocket::InterfaceInfo info = probe.interfaceInfo();
        // eth0 is the first entry whose address equals the local one; the later alias with the
        // same address is not chosen.
        EXPECT_EQ("10.0.0.5", info.ip);
        EXPECT_EQ("eth0", info.name);
        // Bytes are printed as two uppercase hex digits, separated by colons.
        EXPECT_EQ("02:AA:BB:CC:DD:0E", info.macaddr);  // bytes above 0x7F not sign-extended
        EXPECT_FALSE(info.isVpn());

        // A single connect fixes the route, so the local address can be read.
        EXPECT_EQ(1, api->connects);  // fixes the route; nothing sent
        EXPECT_TRUE(api->lengths.empty());
        ASSERT_EQ(1u, api->requests.size());
        EXPECT_EQ(static_cast<unsigned long>(SIOCGIFHWADDR), api->requests[0].first);
        EXPECT_EQ("eth0", api->requests[0].second);
        // The list is released exactly once, through freeifaddrs.
        EXPECT_EQ(std::vector<ifaddrs*>{interfaces.head()}, api->freed);
        EXPECT_TRUE(logger->records().empty());
    }
    EXPECT_EQ(1, closesOf(fd));
}

TEST_F(SuiteSocketTest, InterfaceWalkFailures) {
    InterfaceList interfaces;
    interfaces.add("lo", "127.0.0.1").add("eth0", "192.0.2.2");
    api->interfaces = interfaces.head();
    setLocalAddress(*api, "10.9.9.9");

    UDPSocket probe(api, numericAddresses("10.0.0.9"), 9);
    // Not opened yet.
    EXPECT_EQ(ISocket::InterfaceInfo(), probe.interfaceInfo());
    EXPECT_EQ(std::vector<std::string>{"Trying to get interface information on non-initialized socket."},
              logger->texts(Kavro::LogLevelError));
    ASSERT_TRUE(probe.open().success);

    // No interface carries the local address: only the address is known.
    logger->clear();
    ISocket::InterfaceInfo info = probe.interfaceInfo();
    EXPECT_EQ("10.9.9.9", info.ip);
    EXPECT_EQ("", info.name);
    EXPECT_EQ("", info.macaddr);
    // Without a matching interface, no hardware address request is made.
    EXPECT_TRUE(api->requests.empty());
    EXPECT_EQ(1u, api->freed.size());

    // The interface list cannot be read.
    api->getifaddrsErrno = ENOMEM;
    info = probe.interfaceInfo();
    EXPECT_EQ("10.9.9.9", info.ip);
    EXPECT_EQ("", info.name);
    EXPECT_EQ(std::vector<std::string>{"getifaddrs failed: [12] " + std::string(std::strerror(ENOMEM))},
              logger->texts(Kavro::LogLevelWarning));
    // When getifaddrs fails, there is no list, so nothing more is freed.
    EXPECT_EQ(1u, api->freed.size());

    // The local address has no numeric text.
    logger->clear();
    api->nameInfoStatus = EAI_FAIL;
    info = probe.interfaceInfo();
    // If the local address cannot be turned into text, the ip is left empty and a warning is
    // logged.
    EXPECT_EQ("", info.ip);
    EXPECT_EQ(std::vector<std::string>{std::string("getnameinfo failed: ") + gai_strerror(EAI_FAIL)},
              logger->texts(Kavro::LogLevelWarning));

    // The local address cannot be read: nothing known, nothing said.
    logger->clear();
    api->getsocknameFails = true;
    EXPECT_EQ("", probe.interfaceInfo().ip);
    // A failed getsockname gives an empty result and no record.
    EXPECT_TRUE(logger->records().empty());
}

TEST_F(SuiteSocketTest, HardwareAddressIsZeroWhenTheRequestFails) {
    InterfaceList interfaces;
    interfaces.add("eth0", "10.0.0.5");
    api->interfaces = interfaces.head();
    setLocalAddress(*api, "10.0.0.5");
    api->ioctlErrno = ENODEV;
    UDPSocket probe(api, numericAddresses("10.0.0.9"), 9);
    ASSERT_TRUE(probe.open().success);
    const ISocket::InterfaceInfo info = probe.interfaceInfo();
    EXPECT_EQ("eth0", info.name);
    // A failed hardware request keeps the interface name and reports six zero bytes.
    EXPECT_EQ("00:00:00:00:00:00", info.macaddr);
}

TEST(SuiteInterfaceInfoTest, VpnNamesAndEquality) {
    // Any name containing tun, ppp, tap or ipsec anywhere counts as a VPN. The match is
    // case-sensitive, so TUN0 does not.
    const std::vector<std::pair<std::string, bool>> names = {
        {"tun0", true},  {"ppp0", true},   {"tap1", true},  {"ipsec0", true},
        {"mytun", true}, {"xtapx", true},  {"eth0", false}, {"wlan0", false},
        {"", false},     {"TUN0", false},  {"lo", false}};
    for (const auto& name : names) {
        ISocket::InterfaceInfo info;
        info.name = name.first;
        EXPECT_EQ(name.second, info.isVpn()) << name.first;
    }
    ISocket::InterfaceInfo a;
    a.ip = "10.0.0.5";
    a.name = "eth0";
    a.macaddr = "02:AA:BB:CC:DD:0E";
    ISocket::InterfaceInfo b = a;
    b.macaddr = "";
    // Equality ignores macaddr; only name and ip take part.
    EXPECT_TRUE(a == b);
    b.name = "eth1";
    EXPECT_TRUE(a != b);
    b = a;
    b.ip = "10.0.0.6";
    EXPECT_FALSE(a == b);
}

// Real loopback exchanges.

TEST(SuiteLoopbackTest, InterfaceTowardLoopbackIsTheLoopbackInterface) {
    auto api = boost::make_shared<Kavro::Posix::SocketApi>();
    UDPSocket probe(api, numericAddresses("127.0.0.1"), 9);
    ASSERT_TRUE(probe.open().success);
    const ISocket::InterfaceInfo info = probe.interfaceInfo();
    EXPECT_EQ("127.0.0.1", info.ip);
    EXPECT_EQ("lo", info.name);
    // The loopback interface reports an all-zero hardware address.
    EXPECT_EQ("00:00:00:00:00:00", info.macaddr);
}

class LoopbackListener {
public:
    LoopbackListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_fd, 4);
        socklen_t length = sizeof(address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~LoopbackListener() { ::close(m_fd); }
    uint16_t port() const { return m_port; }
    int accept() { return ::accept(m_fd, nullptr, nullptr); }

private:
    int m_fd;
    uint16_t m_port;
};

TEST(SuiteLoopbackTest, StreamRoundTripAndReceiveTimeout) {
    SuiteLoggerScope logger;
    LoopbackListener listener;
    auto api = boost::make_shared<Kavro::Posix::SocketApi>();
    Kavro::Posix::NameResolver resolver;
    // A timeout of 1 gives a one-second receive time-out.
    Socket socket(api, resolver.resolveHost("127.0.0.1"), listener.port(), 1, -1, -1);
    socket.setTransferFlags(ISocket::kTransferNoDelay);
    const OpResult<int> opened = socket.open();
    ASSERT_TRUE(opened.success) << opened.error.message;
    EXPECT_TRUE(socket.isConnected());
    EXPECT_EQ("127.0.0.1", socket.getHost());
    logger->clear();

    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(5, socket.write(std::string("hello"), false).value);
    char received[8] = {0};
    ASSERT_EQ(5, ::recv(peer, received, sizeof(received), 0));
    EXPECT_STREQ("hello", received);
    ASSERT_EQ(3, ::send(peer, "abc", 3, 0));
    char back[8] = {0};
    // A read returns what the peer sent so far, 3 bytes, without waiting for the full buffer.
    EXPECT_EQ(3, socket.read(back, sizeof(back), false, false).value);
    EXPECT_STREQ("abc", back);

    // Nothing more arrives: the one-second receive time-out expires.
    const OpResult<long> timedOut = socket.read(back, sizeof(back), true, false);
    // Read with EAGAIN counted as no error, so the expired time-out succeeds with count 0.
    EXPECT_TRUE(timedOut.success);
    EXPECT_EQ(0, timedOut.value);
    EXPECT_EQ(std::vector<std::string>{"Received EAGAIN, not counting as error."},
              logger->texts(Kavro::LogLevelInfo));

    socket.close();
    // close() shuts the connection down, so the peer reads end of stream.
    EXPECT_EQ(0, ::recv(peer, back, sizeof(back), 0));  // the peer sees the shutdown
    ::close(peer);
}

TEST(SuiteLoopbackTest, ConnectToAClosedPortIsRefused) {
    SuiteLoggerScope logger;
    uint16_t port = 0;
    { LoopbackListener closed; port = closed.port(); }
    auto api = boost::make_shared<Kavro::Posix::SocketApi>();
    Socket socket(api, numericAddresses("127.0.0.1"), port, 2, -1, -1);
    const OpResult<int> opened = socket.open();
    EXPECT_FALSE(opened.success);
    // The refusal's errno is reported as the open's error code.
    EXPECT_EQ(ECONNREFUSED, opened.error.code);
    EXPECT_FALSE(socket.isConnected());
}

}  // namespace
