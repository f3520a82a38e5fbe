// Name resolution: the resolver over a stand-in for getaddrinfo, the address list's cursor,
// socket addresses with ports and numeric texts.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "KavroSuite/Posix/NameResolver.h"
#include "KavroSuite/ResolvedAddresses.h"
#include "SuiteTestLogger.h"

namespace {

using Kavro::ResolvedAddresses;
using SuiteTest::SuiteLoggerScope;

// Stands in for the system resolver: records the hints, answers with a fixed status, or
// with the numeric resolution of the given host (no name lookup).
class FakeResolver : public Kavro::Posix::NameResolver {
public:
    // Records the call count, the node and a copy of the hints. It then returns the scripted
    // status, or answers through the real getaddrinfo with AI_NUMERICHOST, so only numeric hosts
    // resolve. The caller's hints are recorded but never shape the answer.
    int getAddrInfo(const char* node, const char*, const addrinfo* hints, addrinfo** result) override {
        ++calls;
        askedFor = node;
        seenHints = *hints;
        if (status != 0) {
            return status;
        }
        addrinfo numeric;
        std::memset(&numeric, 0, sizeof(numeric));
        numeric.ai_flags = AI_NUMERICHOST;
        numeric.ai_family = AF_UNSPEC;
        numeric.ai_socktype = socketType;
        // The list comes from the real getaddrinfo, so whoever takes it must free it the way
        // getaddrinfo lists are freed.
        return getaddrinfo(node, nullptr, &numeric, result);
    }

    // Any nonzero status makes every call fail with that code before any resolution.
    int status = 0;
    // Socket type for the numeric answer; 0 asks for every type.
    int socketType = SOCK_STREAM;
    int calls = 0;
    std::string askedFor;
    addrinfo seenHints{};
};

TEST(SuiteResolverTest, FailureIsKeptWithResolverTextAndWarned) {
    SuiteLoggerScope logger;
    FakeResolver resolver;
    resolver.status = EAI_NONAME;
    // Before any call, the last error is code 0 with empty text and the general type.
    EXPECT_EQ(Kavro::Error(0, "", Kavro::kErrorTypeGeneral), resolver.getLastError());

    const boost::shared_ptr<ResolvedAddresses> addresses = resolver.resolveHost("nohost.invalid");
    // A failed resolution returns an empty pointer rather than an empty list.
    EXPECT_FALSE(addresses);
    // The stored error carries the resolver's code and gai_strerror's text for it.
    const Kavro::Error expected(EAI_NONAME, gai_strerror(EAI_NONAME), Kavro::kErrorTypeGeneral);
    EXPECT_EQ(expected, resolver.getLastError());

    const std::vector<std::string> warnings = logger->texts(Kavro::LogLevelWarning);
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ("Failed to resolve host nohost.invalid: : [" + std::to_string(EAI_NONAME) + "] " +
                  gai_strerror(EAI_NONAME),
              warnings[0]);

    // A later success leaves the last failure in place.
    resolver.status = 0;
    EXPECT_TRUE(resolver.resolveHost("127.0.0.1"));
    // A success does not clear the stored error; only a new failure replaces it.
    EXPECT_EQ(expected, resolver.getLastError());
}

TEST(SuiteResolverTest, HintsAndDisabledAAAA) {
    SuiteLoggerScope logger;
    FakeResolver resolver;
    // AAAA records are enabled by default.
    EXPECT_FALSE(resolver.getDisableAAAA());
    resolver.resolveHost("127.0.0.1");
    EXPECT_EQ("127.0.0.1", resolver.askedFor);
    // The flag bits are pinned as one number, so any change to the hint flags shows up here.
    EXPECT_EQ(0x30, resolver.seenHints.ai_flags);
    EXPECT_EQ(AF_UNSPEC, resolver.seenHints.ai_family);
    EXPECT_EQ(SOCK_STREAM, resolver.seenHints.ai_socktype);
    // Hints always ask for TCP streams.
    EXPECT_EQ(IPPROTO_TCP, resolver.seenHints.ai_protocol);

    logger->clear();
    resolver.setDisableAAAA(true);
    EXPECT_TRUE(resolver.getDisableAAAA());
    resolver.resolveHost("127.0.0.1");
    // Disabling AAAA narrows the requested family from AF_UNSPEC to IPv4 only.
    EXPECT_EQ(AF_INET, resolver.seenHints.ai_family);
    const std::vector<std::string> texts = logger->allTexts();
    ASSERT_FALSE(texts.empty());
    // The setter logs this first, at info level, before any resolution record.
    EXPECT_EQ("Disabling AAAA DNS records", texts[0]);
    EXPECT_EQ(Kavro::LogLevelInfo, logger->records()[0].level);
}

TEST(SuiteResolverTest, ResolutionLogsEveryAddressAndLeavesCursorAtTheFirst) {
    SuiteLoggerScope logger;
    FakeResolver resolver;
    resolver.socketType = 0;  // numeric 127.0.0.1 then comes back once per socket type
    const boost::shared_ptr<ResolvedAddresses> addresses = resolver.resolveHost("127.0.0.1");
    ASSERT_TRUE(addresses);

    const std::vector<std::string> infos = logger->texts(Kavro::LogLevelInfo);
    // The numeric answer holds one entry per socket type, so at least two entries are logged.
    ASSERT_GE(infos.size(), 2u);
    for (size_t i = 0; i < infos.size(); ++i) {
        // Entries are numbered from 1 in list order, and each prints the same loopback text.
        EXPECT_EQ("Resolved address " + std::to_string(i + 1) + ": 127.0.0.1", infos[i]);
    }
    EXPECT_NE(nullptr, addresses->currentAddress());
    // reset() returns the head. Its equality with the current entry shows that the logging walk
    // left the cursor on the first entry.
    EXPECT_EQ(addresses->reset(), addresses->currentAddress());
}

TEST(SuiteResolverTest, RealNumericAddressGivesOneEntryWithPort) {
    // The real resolver without overrides, so this goes through the system's getaddrinfo.
    Kavro::Posix::NameResolver resolver;
    const boost::shared_ptr<ResolvedAddresses> addresses = resolver.resolveHost("127.0.0.1");
    ASSERT_TRUE(addresses);
    const Kavro::OpResult<std::string> text = addresses->currentIpAddress();
    ASSERT_TRUE(text.success);
    EXPECT_EQ("127.0.0.1", text.value);
    const sockaddr_storage withPort = addresses->currentSockAddrWithPort(9);
    EXPECT_EQ(AF_INET, withPort.ss_family);
    // The port is stored in network byte order inside the IPv4 structure.
    EXPECT_EQ(htons(9), reinterpret_cast<const sockaddr_in*>(&withPort)->sin_port);
    // Stream-only hints give a single entry, so stepping past it returns null.
    EXPECT_EQ(nullptr, addresses->nextAddress());
}

// Builds address lists by hand: entries own their socket addresses.
class ListBuilder {
public:
    // Each socket address was made with new char[], so it is freed with delete[] before its entry.
    ~ListBuilder() {
        for (addrinfo* entry : m_entries) {
            delete[] reinterpret_cast<char*>(entry->ai_addr);
            delete entry;
        }
    }

    ListBuilder& ipv4(const char* text) {
        sockaddr_in address;
        std::memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        // inet_pton's result is not checked; callers pass valid literal texts.
        inet_pton(AF_INET, text, &address.sin_addr);
        return add(AF_INET, &address, sizeof(address));
    }
    ListBuilder& ipv6(const char* text) {
        sockaddr_in6 address;
        std::memset(&address, 0, sizeof(address));
        address.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &address.sin6_addr);
        return add(AF_INET6, &address, sizeof(address));
    }
    ListBuilder& local(const char* path) {
        sockaddr_un address;
        std::memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        // The copy is capped one byte short, and the memset zero in the last byte keeps the path
        // terminated.
        std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
        return add(AF_UNIX, &address, sizeof(address));
    }
    // An address of a family that has no numeric text.
    ListBuilder& packet() {
        sockaddr_storage address;
        std::memset(&address, 0, sizeof(address));
        address.ss_family = AF_PACKET;
        // The length is that of an IPv6 address, but the family is AF_PACKET, so numeric
        // conversion of this entry must fail on its family.
        return add(AF_PACKET, &address, sizeof(sockaddr_in6));
    }

    // The list; the builder keeps owning the entries.
    boost::shared_ptr<ResolvedAddresses> build() {
        // The releaser captures this, so a list must not outlive its builder. It only counts
        // releases, while the builder's destructor frees the entries. An empty builder passes a
        // null head, giving an empty list.
        return boost::make_shared<ResolvedAddresses>(m_entries.empty() ? nullptr : m_entries.front(),
                                                     [this](addrinfo*) { ++released; });
    }

    int released = 0;

private:
    ListBuilder& add(int family, const void* address, size_t length) {
        // Value-initialised, so ai_next and the other unset fields start as zero or null.
        addrinfo* entry = new addrinfo();
        entry->ai_family = family;
        entry->ai_addrlen = static_cast<socklen_t>(length);
        char* copy = new char[length];
        std::memcpy(copy, address, length);
        entry->ai_addr = reinterpret_cast<sockaddr*>(copy);
        // Links the previous tail to the new entry, so the head reaches every entry in insertion
        // order.
        if (!m_entries.empty()) {
            m_entries.back()->ai_next = entry;
        }
        m_entries.push_back(entry);
        return *this;
    }

    std::vector<addrinfo*> m_entries;
};

TEST(SuiteResolvedAddressesTest, CursorWalksToExhaustedAndResetRestores) {
    ListBuilder builder;
    builder.ipv4("10.0.0.1").ipv6("2001:db8::5").ipv4("192.0.2.7");
    {
        // The inner scope destroys the list before released is checked.
        boost::shared_ptr<ResolvedAddresses> list = builder.build();
        const addrinfo* first = list->currentAddress();
        ASSERT_NE(nullptr, first);
        EXPECT_EQ("10.0.0.1", list->currentIpAddress().value);
        // nextAddress returns the entry it moved to, here the IPv6 one.
        EXPECT_EQ(AF_INET6, list->nextAddress()->ai_family);
        EXPECT_EQ("2001:db8::5", list->currentIpAddress().value);
        EXPECT_NE(nullptr, list->nextAddress());
        EXPECT_EQ("192.0.2.7", list->currentIpAddress().value);

        EXPECT_EQ(nullptr, list->nextAddress());  // past the last entry
        EXPECT_EQ(nullptr, list->currentAddress());
        EXPECT_EQ(nullptr, list->nextAddress());  // stays exhausted
        // With the cursor past the end, the text lookup fails instead of reading a null entry.
        const Kavro::OpResult<std::string> none = list->currentIpAddress();
        EXPECT_FALSE(none.success);
        EXPECT_EQ(Kavro::Error(-1, "No address available"), none.error);

        // reset() restores the head even from the exhausted state.
        EXPECT_EQ(first, list->reset());
        EXPECT_EQ(first, list->currentAddress());
    }
    // The releaser ran exactly once, when the last pointer to the list went away.
    EXPECT_EQ(1, builder.released);
}

TEST(SuiteResolvedAddressesTest, EmptyListIsExhaustedFromTheStart) {
    SuiteLoggerScope logger;
    ListBuilder builder;
    boost::shared_ptr<ResolvedAddresses> list = builder.build();
    EXPECT_EQ(nullptr, list->currentAddress());
    EXPECT_EQ(nullptr, list->nextAddress());
    // reset() on an empty list also gives null, so an empty list can never become current.
    EXPECT_EQ(nullptr, list->reset());

    const sockaddr_storage address = list->currentSockAddrWithPort(80);
    const sockaddr_storage zero{};
    // Without a current entry, the result is an all-zero storage and one error record.
    EXPECT_EQ(0, std::memcmp(&zero, &address, sizeof(address)));
    EXPECT_EQ(std::vector<std::string>{"No current address."}, logger->texts(Kavro::LogLevelError));
}

TEST(SuiteResolvedAddressesTest, SocketAddressesCarryThePortInNetworkOrder) {
    SuiteLoggerScope logger;
    ListBuilder builder;
    builder.ipv4("10.0.0.1").ipv6("2001:db8::5").local("/tmp/x");
    boost::shared_ptr<ResolvedAddresses> list = builder.build();

    // The port is placed in network order in the IPv4 field and, below, the IPv6 field.
    sockaddr_storage address = list->currentSockAddrWithPort(9);
    EXPECT_EQ(htons(9), reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    list->nextAddress();
    address = list->currentSockAddrWithPort(443);
    EXPECT_EQ(htons(443), reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text, sizeof(text));
    // The port is written without disturbing the copied IPv6 address.
    EXPECT_STREQ("2001:db8::5", text);
    // Both supported families set the port without any log record.
    EXPECT_TRUE(logger->records().empty());

    list->nextAddress();
    address = list->currentSockAddrWithPort(9);
    // A local-socket address comes back unchanged, and one error record names the bad family.
    EXPECT_EQ(AF_UNIX, address.ss_family);
    EXPECT_STREQ("/tmp/x", reinterpret_cast<sockaddr_un*>(&address)->sun_path);
    EXPECT_EQ(std::vector<std::string>{"Invalid family type."}, logger->texts(Kavro::LogLevelError));
}

TEST(SuiteResolvedAddressesTest, LogAllAddressesReportsConversionFailuresAndResets) {
    SuiteLoggerScope logger;
    ListBuilder builder;
    builder.ipv4("10.0.0.1").packet().ipv6("::1");
    boost::shared_ptr<ResolvedAddresses> list = builder.build();
    list->logAllAddresses();
    const std::vector<std::string> expected = {
        "Resolved address 1: 10.0.0.1",
        "Failed to convert resolved address #2 to a ip string: [" + std::to_string(EAI_FAMILY) + "] " +
            gai_strerror(EAI_FAMILY),
        "Resolved address 3: ::1"};
    // A failed conversion is reported at info level with the EAI_FAMILY text, and it keeps its
    // place in the numbering: #2 between 1 and 3.
    EXPECT_EQ(expected, logger->texts(Kavro::LogLevelInfo));
    ASSERT_NE(nullptr, list->currentAddress());
    // After the walk, the cursor is back on the first entry.
    EXPECT_EQ("10.0.0.1", list->currentIpAddress().value);

    // From a moved cursor the walk starts there, and still ends at the first entry.
    logger->clear();
    list->nextAddress();
    list->nextAddress();
    list->logAllAddresses();
    // The walk starts at the moved cursor and numbers from 1 again, so ::1 is logged as address 1.
    EXPECT_EQ(std::vector<std::string>{"Resolved address 1: ::1"}, logger->texts(Kavro::LogLevelInfo));
    // Even a walk started mid-list ends with the cursor back on the head.
    EXPECT_EQ("10.0.0.1", list->currentIpAddress().value);
}

}  // namespace
