// A body sent step by step on a socket that does not block, over loopback
// connections: where each position of a head/repeated piece/tail layout
// lies, the bytes on the wire, what each step reports, and every way a body
// ends (all sent, cut by its time limit, dropped early, a peer that left, a
// peer that takes nothing), alone and among many bulk senders.
#include "netext/sending/PendingBody.h"

#include "netext/sending/BulkSendScope.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include "loopback_pair.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

namespace
{
using namespace std::chrono_literals;
using Progress = PendingBody::Progress;

// The parts of a body; a layout made of them points into these strings.
struct Parts
{
    std::string head;
    std::string piece;
    int64_t repeated;
    std::string tail;
};

// Empty parts are left as null pointers, as a handler without a head or a
// tail leaves them.
BodyLayout layoutOf(const Parts& parts)
{
    BodyLayout layout;
    layout.head = parts.head.empty() ? nullptr : parts.head.data();
    layout.headLength = static_cast<int64_t>(parts.head.size());
    layout.piece = parts.piece.empty() ? nullptr : parts.piece.data();
    layout.pieceLength = static_cast<int64_t>(parts.piece.size());
    layout.repeatedLength = parts.repeated;
    layout.tail = parts.tail.empty() ? nullptr : parts.tail.data();
    layout.tailLength = static_cast<int64_t>(parts.tail.size());
    return layout;
}

// The body the parts stand for, built from them directly.
std::string bodyOf(const Parts& parts)
{
    std::string body = parts.head;
    for (int64_t left = parts.repeated; left > 0 && !parts.piece.empty();)
    {
        const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(parts.piece.size()));
        body.append(parts.piece, 0, static_cast<std::size_t>(n));
        left -= n;
    }
    return body + parts.tail;
}

using Pair = LoopbackPair;

std::string patterned(std::size_t size, uint32_t seed)
{
    return patternedBytes(size, seed);
}

constexpr int SMALL_BUFFER = 16384;

bool nonBlocking(const Poco::Net::StreamSocket& socket)
{
    return (::fcntl(socket.impl()->sockfd(), F_GETFL) & O_NONBLOCK) != 0;
}

bool writableWithin(const Poco::Net::StreamSocket& socket, int milliseconds)
{
    pollfd writable{socket.impl()->sockfd(), POLLOUT, 0};
    return ::poll(&writable, 1, milliseconds) > 0;
}

// True when no byte is waiting at the client right now.
bool nothingArrives(Poco::Net::StreamSocket& client)
{
    return !client.poll(Poco::Timespan(0, 200000), Poco::Net::Socket::SELECT_READ);
}

// Receives up to n bytes on a thread of its own (less if the peer ends or
// nothing arrives for the client's receive time-out).
std::future<std::string> receive(Poco::Net::StreamSocket& socket, std::size_t n)
{
    return std::async(std::launch::async, [&socket, n] {
        std::string data;
        data.reserve(n);
        std::vector<char> buffer(65536);
        while (data.size() < n)
        {
            int got = 0;
            try
            {
                got = socket.receiveBytes(buffer.data(), static_cast<int>(std::min(buffer.size(), n - data.size())));
            }
            catch (const Poco::Exception&)
            {
                break;
            }
            if (got <= 0)
                break;
            data.append(buffer.data(), static_cast<std::size_t>(got));
        }
        return data;
    });
}

// What the callbacks of a body were told.
struct Told
{
    std::vector<int64_t> steps;
    int ends = 0;
    int64_t endSent = -1;
    bool endComplete = false;

    void watch(PendingBody& body)
    {
        body.onSent([this](int64_t n) { steps.push_back(n); });
        body.onEnd([this](int64_t sent, bool complete) {
            ++ends;
            endSent = sent;
            endComplete = complete;
        });
    }
    int64_t stepSum() const { return std::accumulate(steps.begin(), steps.end(), int64_t{0}); }
};

// send() until the body has ended, waiting for the socket between steps;
// More when the socket took nothing for ten seconds.
Progress sendToTheEnd(PendingBody& body, const Poco::Net::StreamSocket& socket, int64_t budget)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline)
    {
        const Progress progress = body.send(budget);
        if (progress != Progress::More)
            return progress;
        else if (!writableWithin(socket, 10000))
            return progress;
    }
    return Progress::More;
}

// SIGPIPE ignored while a test writes to a closed peer, as in the server.
class IgnoreSigpipe
{
public:
    IgnoreSigpipe() : m_previous(std::signal(SIGPIPE, SIG_IGN)) {}
    ~IgnoreSigpipe() { std::signal(SIGPIPE, m_previous); }

    IgnoreSigpipe(const IgnoreSigpipe&) = delete;
    IgnoreSigpipe& operator=(const IgnoreSigpipe&) = delete;

private:
    void (*m_previous)(int);
};
} // namespace

TEST(BodyLayout, SpanAtAPositionRunsToTheEndOfItsPart)
{
    const Parts full{"HEAD", "abc", 7, "TL"};     // HEAD abc abc a TL
    const Parts noHead{"", "xyz", 6, ""};         // xyz xyz
    const Parts noPiece{"H1", "", 0, "T1"};       // H1 T1
    const Parts shortRepeat{"", "abcdef", 4, "!"}; // abcd !
    const Parts empty{"", "", 0, ""};
    enum Part
    {
        None,
        Head,
        Piece,
        Tail
    };
    struct Case
    {
        const char* what;
        const Parts& parts;
        int64_t position;
        const char* expected; // nullptr: no span
        Part part;
    };
    const Case cases[] = {
        {"start of the head", full, 0, "HEAD", Head},
        {"inside the head", full, 3, "D", Head},
        {"first repetition", full, 4, "abc", Piece},
        {"inside a repetition", full, 5, "bc", Piece},
        {"second repetition", full, 7, "abc", Piece},
        {"last byte of a repetition", full, 9, "c", Piece},
        {"last, partial repetition", full, 10, "a", Piece},
        {"start of the tail", full, 11, "TL", Tail},
        {"inside the tail", full, 12, "L", Tail},
        {"at the end", full, 13, nullptr, None},
        {"past the end", full, 14, nullptr, None},
        {"far past the end", full, int64_t{1} << 40, nullptr, None},
        {"before the start", full, -1, nullptr, None},
        {"no head: the piece first", noHead, 0, "xyz", Piece},
        {"no head: inside the second repetition", noHead, 4, "yz", Piece},
        {"no tail: the end right after the last repetition", noHead, 6, nullptr, None},
        {"no piece: inside the head", noPiece, 1, "1", Head},
        {"no piece: the tail right after the head", noPiece, 2, "T1", Tail},
        {"no piece: at the end", noPiece, 4, nullptr, None},
        {"repeated part shorter than the piece", shortRepeat, 0, "abcd", Piece},
        {"inside a repeated part shorter than the piece", shortRepeat, 2, "cd", Piece},
        {"tail after a short repeated part", shortRepeat, 4, "!", Tail},
        {"empty body", empty, 0, nullptr, None},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const BodyLayout layout = layoutOf(c.parts);
        const BodyLayout::Span span = layout.at(c.position);
        if (c.expected == nullptr)
        {
            EXPECT_EQ(nullptr, span.data);
            EXPECT_EQ(0, span.length);
            continue;
        }
        ASSERT_NE(nullptr, span.data);
        ASSERT_GT(span.length, 0);
        EXPECT_EQ(c.expected, std::string(span.data, static_cast<std::size_t>(span.length)));
        // The span lies in the part itself (the bytes live as long as the
        // process), not in a copy.
        const std::string& part = c.part == Head ? c.parts.head : c.part == Piece ? c.parts.piece : c.parts.tail;
        EXPECT_GE(span.data, part.data());
        EXPECT_LE(span.data + span.length, part.data() + part.size());
    }
}

TEST(BodyLayout, SpansFromTheStartMakeUpTheWholeBody)
{
    const std::string piece = patterned(1000, 7);
    const Parts cases[] = {
        {"HEAD", "abc", 7, "TL"},
        {"", piece, 5 * 1000, ""},        // whole repetitions only
        {"h", piece, 2 * 1000 + 1, "t"},  // one byte of a last repetition
        {patterned(3000, 8), piece, 999, patterned(2000, 9)},
        {"only a head", "", 0, ""},
        {"", "", 0, "only a tail"},
        {"", "", 0, ""},
    };
    for (const Parts& parts : cases)
    {
        const BodyLayout layout = layoutOf(parts);
        const std::string expected = bodyOf(parts);
        SCOPED_TRACE("body of " + std::to_string(expected.size()) + " bytes");
        EXPECT_EQ(static_cast<int64_t>(expected.size()), layout.total());
        std::string walked;
        for (int64_t spans = 0; spans <= layout.total(); ++spans)
        {
            const BodyLayout::Span span = layout.at(static_cast<int64_t>(walked.size()));
            if (span.length == 0)
                break;
            ASSERT_GT(span.length, 0);
            walked.append(span.data, static_cast<std::size_t>(span.length));
        }
        EXPECT_TRUE(walked == expected) << "the spans differ from the body";
    }
}

TEST(PendingBody, WholeBodyArrivesExactlyAndEndsOnceComplete)
{
    const std::string piece = patterned(1048576 + 7, 11);
    struct Case
    {
        const char* what;
        Parts parts;
        int64_t budget;
        std::vector<int64_t> steps; // the steps told, when the socket takes every byte at once
    };
    const Case cases[] = {
        {"small body in steps of at most three bytes", {"HEAD", "abc", 7, "TL"}, 3, {3, 3, 3, 3, 1}},
        {"one step for a small body", {"HEAD", "abc", 7, "TL"}, PendingBody::LOOP_BUDGET, {13}},
        {"megabytes crossing repetitions of the piece",
         {patterned(100, 3), piece, 5 * 1048576 + 3, patterned(50, 5)},
         PendingBody::LOOP_BUDGET,
         {}},
        {"whole repetitions without head and tail", {"", piece, 2 * (1048576 + 7), ""}, PendingBody::LOOP_BUDGET, {}},
        {"empty body", {"", "", 0, ""}, PendingBody::LOOP_BUDGET, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Pair pair;
        const std::string expected = bodyOf(c.parts);
        std::future<std::string> received = receive(pair.client, expected.size());
        Told told;
        {
            PendingBody body(pair.server, layoutOf(c.parts), nullptr);
            told.watch(body);
            EXPECT_EQ(static_cast<int64_t>(expected.size()), body.length());
            EXPECT_EQ(Progress::Done, sendToTheEnd(body, pair.server, c.budget));
            EXPECT_EQ(static_cast<int64_t>(expected.size()), body.sent());
            EXPECT_FALSE(nonBlocking(pair.server)) << "the socket blocks again once the body is out";
            EXPECT_EQ(1, told.ends);
            EXPECT_TRUE(told.endComplete);
            EXPECT_EQ(static_cast<int64_t>(expected.size()), told.endSent);
            // An ended body sends nothing more and does not end again.
            const std::size_t stepsBefore = told.steps.size();
            EXPECT_EQ(Progress::Done, body.send(c.budget));
            EXPECT_EQ(stepsBefore, told.steps.size());
        }
        EXPECT_EQ(1, told.ends) << "dropping an ended body ends it no second time";
        EXPECT_TRUE(received.get() == expected) << "the bytes on the wire differ from the body";
        EXPECT_EQ(static_cast<int64_t>(expected.size()), told.stepSum());
        for (const int64_t step : told.steps)
        {
            EXPECT_GT(step, 0);
            EXPECT_LE(step, c.budget);
        }
        if (!c.steps.empty())
        {
            EXPECT_EQ(c.steps, told.steps);
        }
        EXPECT_TRUE(nothingArrives(pair.client)) << "nothing follows the body";
    }
}

TEST(PendingBody, SendReturnsWhenThePeerReadsNothingAndGoesOnOnceItReads)
{
    Pair pair(SMALL_BUFFER, SMALL_BUFFER);
    const Parts parts{"head:", patterned(65536 + 3, 21), 16 * 1048576, ":tail"};
    const std::string expected = bodyOf(parts);
    Told told;
    PendingBody body(pair.server, layoutOf(parts), nullptr);
    told.watch(body);
    EXPECT_FALSE(nonBlocking(pair.server)) << "the socket is left alone until the first step";

    // Each call returns with what the socket took; once the buffers are
    // full a call takes nothing and still returns More.
    bool full = false;
    for (int call = 0; call < 10000 && !full; ++call)
    {
        const int64_t before = body.sent();
        ASSERT_EQ(Progress::More, body.send(PendingBody::LOOP_BUDGET));
        EXPECT_TRUE(nonBlocking(pair.server)) << "the socket does not block while the body is sent";
        full = body.sent() == before;
    }
    ASSERT_TRUE(full) << "the socket never filled";
    EXPECT_GT(body.sent(), 0);
    EXPECT_LT(body.sent(), body.length());
    EXPECT_EQ(body.sent(), told.stepSum());
    for (const int64_t step : told.steps)
        EXPECT_GT(step, 0) << "a call that sent nothing tells no step";
    EXPECT_EQ(0, told.ends);

    std::future<std::string> received = receive(pair.client, expected.size());
    EXPECT_EQ(Progress::Done, sendToTheEnd(body, pair.server, PendingBody::LOOP_BUDGET));
    EXPECT_TRUE(received.get() == expected) << "the bytes on the wire differ from the body";
    EXPECT_FALSE(nonBlocking(pair.server));
    EXPECT_EQ(1, told.ends);
    EXPECT_TRUE(told.endComplete);
    EXPECT_EQ(body.length(), told.stepSum());
}

TEST(PendingBody, BodyDroppedBeforeItsEndEndsIncompleteOnceAndLeavesTheSocketBlocking)
{
    const Parts parts{"", patterned(4096, 5), 16 * 1048576, ""};
    const std::string whole = bodyOf(parts);
    struct Case
    {
        const char* what;
        int steps;
    };
    const Case cases[] = {{"before any step", 0}, {"after a few steps", 3}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Pair pair(SMALL_BUFFER, SMALL_BUFFER);
        Told told;
        int64_t sent = 0;
        {
            PendingBody body(pair.server, layoutOf(parts), nullptr);
            told.watch(body);
            for (int i = 0; i < c.steps; ++i)
                EXPECT_EQ(Progress::More, body.send(PendingBody::LOOP_BUDGET));
            sent = body.sent();
            EXPECT_EQ(0, told.ends);
        }
        EXPECT_EQ(1, told.ends);
        EXPECT_FALSE(told.endComplete);
        EXPECT_EQ(sent, told.endSent);
        EXPECT_EQ(sent, told.stepSum());
        EXPECT_FALSE(nonBlocking(pair.server));
        // The connection's owner goes on with a blocking socket: its own
        // bytes follow exactly the ones the body sent.
        std::future<std::string> received = receive(pair.client, static_cast<std::size_t>(sent) + 1);
        EXPECT_EQ(1, pair.server.sendBytes("!", 1));
        EXPECT_TRUE(received.get() == whole.substr(0, static_cast<std::size_t>(sent)) + "!");
    }
}

TEST(PendingBody, BulkSenderIsCountedUntilTheBodyEndsHoweverItEnds)
{
    const Parts parts{"", patterned(4096, 6), 1048576, ""};
    enum class Ending
    {
        Sent,
        Cut,
        Dropped
    };
    for (const Ending ending : {Ending::Sent, Ending::Cut, Ending::Dropped})
    {
        SCOPED_TRACE(static_cast<int>(ending));
        Pair pair;
        // Only a body sent whole is read: the others leave the peer waiting.
        std::future<std::string> received;
        if (ending == Ending::Sent)
            received = receive(pair.client, static_cast<std::size_t>(parts.repeated));
        const int before = BulkSendScope::active();
        auto body = std::make_unique<PendingBody>(pair.server, layoutOf(parts), std::make_unique<BulkSendScope>(pair.server));
        EXPECT_EQ(before + 1, BulkSendScope::active());
        switch (ending)
        {
        case Ending::Sent:
            EXPECT_EQ(Progress::Done, sendToTheEnd(*body, pair.server, PendingBody::LOOP_BUDGET));
            break;
        case Ending::Cut:
            body->setTimeLimit(1);
            std::this_thread::sleep_for(2ms);
            EXPECT_EQ(Progress::Cut, body->send(PendingBody::LOOP_BUDGET));
            break;
        case Ending::Dropped: body.reset(); break;
        }
        EXPECT_EQ(before, BulkSendScope::active()) << "still counted after its end";
        body.reset();
        EXPECT_EQ(before, BulkSendScope::active());
        if (received.valid())
        {
            EXPECT_EQ(static_cast<std::size_t>(parts.repeated), received.get().size());
        }
    }
}

TEST(PendingBody, TimeLimitCutsTheBodyAndNothingFollowsTheCut)
{
    const Parts parts{"", patterned(4096, 9), 16 * 1048576, ""};
    const std::string whole = bodyOf(parts);

    // A limit that has run out when it is set (none left, or less) cuts
    // the body there and then, before any send: nothing waits for the socket.
    for (const int64_t limit : {int64_t{0}, int64_t{-1000}})
    {
        SCOPED_TRACE(limit);
        Pair pair;
        Told told;
        PendingBody body(pair.server, layoutOf(parts), nullptr);
        told.watch(body);
        body.setTimeLimit(limit);
        EXPECT_TRUE(body.ended());
        EXPECT_EQ(1, told.ends);
        EXPECT_FALSE(told.endComplete);
        EXPECT_EQ(Progress::Cut, body.send(PendingBody::LOOP_BUDGET));
        EXPECT_EQ(0, body.sent());
        EXPECT_EQ(1, told.ends);
        EXPECT_TRUE(nothingArrives(pair.client));
    }

    // Past its limit before the first step: not a byte goes out.
    {
        Pair pair;
        Told told;
        PendingBody body(pair.server, layoutOf(parts), nullptr);
        told.watch(body);
        body.setTimeLimit(1000);
        EXPECT_FALSE(body.ended()) << "cut before its time";
        std::this_thread::sleep_for(2ms);
        EXPECT_EQ(Progress::Cut, body.send(PendingBody::LOOP_BUDGET));
        EXPECT_EQ(0, body.sent());
        EXPECT_TRUE(told.steps.empty());
        EXPECT_EQ(1, told.ends);
        EXPECT_FALSE(told.endComplete);
        EXPECT_EQ(0, told.endSent);
        EXPECT_EQ(Progress::Cut, body.send(PendingBody::LOOP_BUDGET)) << "a cut body stays cut";
        EXPECT_EQ(1, told.ends);
        EXPECT_FALSE(nonBlocking(pair.server));
        EXPECT_TRUE(nothingArrives(pair.client));
    }

    // Cut after a first step; beside it a small body with the same limit
    // that was out before it passed.
    Pair pair(SMALL_BUFFER, SMALL_BUFFER);
    Pair quickPair;
    const Parts small{"HEAD", "abc", 7, "TL"};
    Told told;
    Told quickTold;
    {
        PendingBody body(pair.server, layoutOf(parts), nullptr);
        PendingBody quick(quickPair.server, layoutOf(small), nullptr);
        const auto made = std::chrono::steady_clock::now(); // both bodies' time runs from before this
        told.watch(body);
        quickTold.watch(quick);
        body.setTimeLimit(1000000);
        quick.setTimeLimit(1000000);
        ASSERT_EQ(Progress::More, body.send(PendingBody::LOOP_BUDGET));
        ASSERT_EQ(Progress::Done, quick.send(PendingBody::LOOP_BUDGET));
        const int64_t beforeCut = body.sent();
        ASSERT_GT(beforeCut, 0);

        std::this_thread::sleep_until(made + 1100ms);
        EXPECT_EQ(Progress::Cut, body.send(PendingBody::LOOP_BUDGET));
        EXPECT_EQ(beforeCut, body.sent());
        EXPECT_EQ(1, told.ends);
        EXPECT_FALSE(told.endComplete);
        EXPECT_EQ(beforeCut, told.endSent);
        EXPECT_EQ(beforeCut, told.stepSum());
        EXPECT_FALSE(nonBlocking(pair.server));

        EXPECT_EQ(Progress::Done, quick.send(PendingBody::LOOP_BUDGET)) << "out before the limit: not cut";
        EXPECT_EQ(1, quickTold.ends);
        EXPECT_TRUE(quickTold.endComplete);

        const std::string received = receive(pair.client, static_cast<std::size_t>(beforeCut)).get();
        EXPECT_TRUE(received == whole.substr(0, static_cast<std::size_t>(beforeCut)));
        EXPECT_TRUE(nothingArrives(pair.client)) << "bytes after the cut";
    }
    EXPECT_EQ(1, told.ends);
    EXPECT_EQ(1, quickTold.ends);
    EXPECT_EQ(bodyOf(small), receive(quickPair.client, bodyOf(small).size()).get());
}

TEST(PendingBody, PeerThatLeftRaisesANetworkErrorAfterTheBytesBeforeItWereCounted)
{
    const IgnoreSigpipe ignore;
    const Parts parts{"", patterned(4096, 13), 64 * 1048576, ""};
    struct Case
    {
        const char* what;
        bool reset; // closed with a reset rather than an orderly end
    };
    const Case cases[] = {{"peer that closed", false}, {"peer that reset", true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Pair pair;
        Told told;
        int64_t sentWhenFailed = -1;
        {
            PendingBody body(pair.server, layoutOf(parts), nullptr);
            told.watch(body);
            // Bytes reach the peer before it goes.
            ASSERT_EQ(Progress::More, body.send(65536));
            ASSERT_EQ(65536, body.sent());
            if (c.reset)
            {
                pair.client.setLinger(true, 0);
            }
            else
            {
                // Read first: a close with unread bytes would reset.
                ASSERT_EQ(65536u, receive(pair.client, 65536).get().size());
            }
            pair.client.close();

            bool failed = false;
            for (int call = 0; call < 200 && !failed; ++call)
            {
                try
                {
                    EXPECT_EQ(Progress::More, body.send(PendingBody::LOOP_BUDGET));
                    std::this_thread::sleep_for(5ms);
                }
                catch (const Poco::IOException&)
                {
                    failed = true;
                    sentWhenFailed = body.sent();
                }
            }
            ASSERT_TRUE(failed) << "sending to a peer that left does not fail";
            // After an orderly close the first bytes of a step still go out
            // and the reset they bring back fails the same step: those
            // bytes are told too.
            EXPECT_EQ(body.sent(), told.stepSum()) << "bytes of the failing step were not told";
            for (const int64_t step : told.steps)
                EXPECT_GT(step, 0);
        }
        EXPECT_EQ(1, told.ends);
        EXPECT_FALSE(told.endComplete);
        EXPECT_EQ(sentWhenFailed, told.endSent);
        EXPECT_FALSE(nonBlocking(pair.server));
    }
}

TEST(PendingBody, SendAllDeliversTheRestOfTheBodyToAReader)
{
    Pair pair(SMALL_BUFFER, SMALL_BUFFER);
    const Parts parts{patterned(333, 1), patterned(1048576 + 1, 2), 6 * 1048576 + 5, patterned(77, 3)};
    const std::string expected = bodyOf(parts);
    std::future<std::string> received = receive(pair.client, expected.size());
    Told told;
    {
        PendingBody body(pair.server, layoutOf(parts), nullptr);
        told.watch(body);
        // A step from the loop first: sendAll() goes on from there.
        ASSERT_EQ(Progress::More, body.send(1000));
        EXPECT_EQ(Progress::Done, body.sendAll(Poco::Timespan(10, 0)));
        EXPECT_EQ(body.length(), body.sent());
        EXPECT_FALSE(nonBlocking(pair.server));
        EXPECT_EQ(1, told.ends);
        EXPECT_TRUE(told.endComplete);
    }
    EXPECT_EQ(1, told.ends);
    EXPECT_TRUE(received.get() == expected) << "the bytes on the wire differ from the body";
    EXPECT_EQ(static_cast<int64_t>(expected.size()), told.stepSum());
}

TEST(PendingBody, SendAllGivesUpWithATimeoutWhenThePeerTakesNothing)
{
    Pair pair(SMALL_BUFFER, SMALL_BUFFER);
    const Parts parts{"", patterned(4096, 4), 64 * 1048576, ""};
    Told told;
    {
        PendingBody body(pair.server, layoutOf(parts), nullptr);
        told.watch(body);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(body.sendAll(Poco::Timespan(0, 200000)), Poco::TimeoutException);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "the time-out is not kept at all";
        EXPECT_GT(body.sent(), 0);
        EXPECT_LT(body.sent(), body.length());
        EXPECT_EQ(body.sent(), told.stepSum());
    }
    EXPECT_EQ(1, told.ends);
    EXPECT_FALSE(told.endComplete);
    EXPECT_EQ(told.stepSum(), told.endSent);
}

TEST(PendingBody, AmongManySendersThatTakeNothingABodyIsNeverHeldBack)
{
    // Enough other bulk senders, none of which sends a byte (their peers
    // stalled), that this body shares: it still sends whenever its socket
    // takes bytes, however far ahead of the others it gets.
    Poco::Net::ServerSocket spare(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket spareClient;
    spareClient.connect(spare.address());
    std::vector<std::unique_ptr<BulkSendScope>> crowd;
    for (int i = 0; i < MANY_BULK_SENDERS; ++i)
        crowd.push_back(std::make_unique<BulkSendScope>(spareClient));

    const std::string piece = patterned(2 * 1048576 - 109, 31);
    struct Case
    {
        const char* what;
        bool sendAll;
    };
    const Case cases[] = {{"step by step", false}, {"sendAll", true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        BodyLayout layout;
        layout.piece = piece.data();
        layout.pieceLength = static_cast<int64_t>(piece.size());
        layout.repeatedLength = 12 * 1048576 + 3;
        const std::string expected = bodyOf({"", piece, layout.repeatedLength, ""});

        Pair pair;
        std::future<std::string> received = receive(pair.client, expected.size());
        Told told;
        {
            PendingBody body(pair.server, layout, std::make_unique<BulkSendScope>(pair.server));
            told.watch(body);
            if (c.sendAll)
            {
                EXPECT_EQ(Progress::Done, body.sendAll(Poco::Timespan(10, 0)));
            }
            else
            {
                Progress progress = Progress::More;
                int idle = 0;
                const auto deadline = std::chrono::steady_clock::now() + 30s;
                while (progress == Progress::More && std::chrono::steady_clock::now() < deadline)
                {
                    ASSERT_TRUE(writableWithin(pair.server, 10000));
                    const int64_t before = body.sent();
                    progress = body.send(PendingBody::LOOP_BUDGET);
                    if (body.sent() == before)
                        ++idle;
                }
                EXPECT_EQ(Progress::Done, progress);
                // A socket that takes bytes gets them: a writable socket
                // that is given nothing is one held back.
                EXPECT_LE(idle, 2) << "held back while its socket took bytes";
            }
            EXPECT_FALSE(nonBlocking(pair.server));
        }
        EXPECT_TRUE(received.get() == expected) << "the bytes on the wire differ from the body";
        EXPECT_EQ(static_cast<int64_t>(expected.size()), told.stepSum());
        EXPECT_EQ(1, told.ends);
        EXPECT_TRUE(told.endComplete);
    }
}

TEST(PendingBody, SendAllGivesUpAtItsTimeOutFromWhenThePeerStoppedReading)
{
    // The peer reads steadily for a while, long past the time-out, then
    // stops: the body goes on while it reads and fails one time-out (a
    // sixth more than the socket's, see SendDeadline) after it stopped.
    Pair pair(65536, 65536);
    const Parts parts{"", patterned(4096, 5), 256 * 1048576, ""};
    constexpr auto TIMEOUT = 600ms;
    constexpr auto READING = 2000ms;
    std::atomic<int64_t> taken{0};
    std::thread reader([&] { readSteadily(pair.client, 16384, 10ms, READING, INT64_MAX, taken); });
    {
        PendingBody body(pair.server, layoutOf(parts), nullptr);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_THROW(body.sendAll(Poco::Timespan(std::chrono::microseconds(TIMEOUT).count())), Poco::TimeoutException);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, READING + TIMEOUT) << "let go while the peer still read";
        EXPECT_LT(took, READING + 4 * TIMEOUT) << "the time-out was not kept once the peer stopped";
        EXPECT_LT(body.sent(), body.length());
    }
    reader.join();
    EXPECT_GT(taken.load(), 1048576) << "the peer hardly read: no steady reader was tried";
}

TEST(PendingBody, ABodyHandedOverKeepsTheSendDeadlineItsFirstWritesRanUnder)
{
    // Its first writes spent most of the time-out on a peer that reads
    // nothing: the rest of the body has only what is left, not a new
    // time-out from the hand-over.
    Pair pair(65536, 65536);
    const Parts parts{"", patterned(4096, 5), 256 * 1048576, ""};
    constexpr auto TIMEOUT = 3000ms;
    constexpr auto SPENT = 2500ms;
    // The first writes: what the peer's kernel takes without its reading.
    pair.server.setBlocking(false);
    const std::string block(65536, 'x');
    for (int i = 0; i < 1024; ++i)
    {
        try
        {
            if (pair.server.sendBytes(block.data(), static_cast<int>(block.size())) <= 0)
                break;
        }
        catch (const Poco::Exception&)
        {
            break; // nothing more fits
        }
    }
    std::this_thread::sleep_for(300ms); // the room the peer's kernel makes by packing is offered
    pair.server.setBlocking(true);
    SendDeadline deadline(pair.server.impl()->sockfd(), TIMEOUT, std::chrono::steady_clock::now() - SPENT);
    PendingBody body(pair.server, layoutOf(parts), nullptr, 0, deadline);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(body.sendAll(Poco::Timespan(std::chrono::microseconds(TIMEOUT).count())), Poco::TimeoutException);
    EXPECT_LT(std::chrono::steady_clock::now() - started, TIMEOUT - SPENT + 1500ms)
        << "a new time-out started at the hand-over";
}
