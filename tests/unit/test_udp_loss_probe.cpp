// Packet-loss probe datagrams: which are probes, how they split into
// tokens, what is counted and what is answered, and the reply text.

#include "udp/LossProbe.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// LossProbe::parse takes a pointer and a length, so datagrams with embedded NUL bytes reach it
// whole.
LossProbe parse(const std::string& text)
{
    return LossProbe::parse(text.data(), text.size());
}

TEST(LossProbeTest, FormsByTokenCount)
{
    struct Case
    {
        std::string datagram;
        bool isProbe;
        size_t tokens;
        std::string guid;
        int sequence;
        bool wantsReply;
        std::string echo;
    };
    // Token 0 only has to start with "LOSS", case-sensitive, at byte 0, so "LOSSY" qualifies. With
    // 2 tokens the guid is token 1, and with exactly 3 tokens neither a guid nor a sequence is
    // set. From 4 tokens on, the sequence is token 2 and the guid token 3, and a fifth token is
    // echoed and asks for a reply. A sequence that is not a number or is out of range reads as -1,
    // while "1,024" reads as 1024.
    const Case cases[] = {
        {"LOSS", true, 1, "", -1, false, ""},
        {"LOSS abc", true, 2, "abc", -1, false, ""},
        {"LOSS abc\n", true, 2, "abc", -1, false, ""},        // trailing line feed trimmed
        {"LOSS abc ", true, 3, "", -1, false, ""},            // trailing blank: a third, empty token
        {"LOSS x 7", true, 3, "", -1, false, ""},
        {"LOSS x 7 abc", true, 4, "abc", 7, false, ""},
        {"LOSS x 7 abc tag", true, 5, "abc", 7, true, "tag"},
        {"LOSS x 7 abc tag more words", true, 7, "abc", 7, true, "tag"},
        {"LOSS x seven abc tag", true, 5, "abc", -1, true, "tag"},
        {"LOSS  7 abc tag", true, 5, "abc", 7, true, "tag"},  // two spaces: empty token 1
        {"LOSS x 1,024 abc tag", true, 5, "abc", 1024, true, "tag"},
        {"LOSS x -1 abc tag", true, 5, "abc", -1, true, "tag"},
        {"LOSS x 0 abc tag", true, 5, "abc", 0, true, "tag"},
        {"LOSS x 511 abc tag", true, 5, "abc", 511, true, "tag"},
        {"LOSS x 512 abc tag", true, 5, "abc", 512, true, "tag"},
        {"LOSS x 99999999999 abc tag", true, 5, "abc", -1, true, "tag"},
        {"LOSS x 7  tag", true, 5, "", 7, true, "tag"},       // empty GUID: answered, not counted
        {"LOSSY abc", true, 2, "abc", -1, false, ""},
        {"loss abc", false, 0, "", -1, false, ""},
        {"LOS", false, 0, "", -1, false, ""},
        {"", false, 0, "", -1, false, ""},
        {" LOSS abc", false, 0, "", -1, false, ""},
    };
    for (const Case& c : cases)
    {
        const LossProbe p = parse(c.datagram);
        SCOPED_TRACE("datagram: '" + c.datagram + "'");
        EXPECT_EQ(p.isProbe, c.isProbe);
        EXPECT_EQ(p.tokens, c.tokens);
        EXPECT_EQ(p.guid, c.guid);
        EXPECT_EQ(p.sequence, c.sequence);
        EXPECT_EQ(p.wantsReply, c.wantsReply);
        EXPECT_EQ(p.echo, c.echo);
    }
}

TEST(LossProbeTest, TextEndsAtTheFirstNul)
{
    // The 25-byte datagram has a NUL at index 16, so " ignored" after it never becomes a token.
    const std::string datagram("LOSS x 7 abc tag\0 ignored", 25);
    const LossProbe p = parse(datagram);
    EXPECT_EQ(p.tokens, 5u);
    EXPECT_EQ(p.echo, "tag");
    const std::string early("LOSS abc\0 x y z", 15);
    EXPECT_EQ(parse(early).tokens, 2u);
}

TEST(LossProbeTest, OnlyTheFirst1023BytesAreRead)
{
    // The echoed token runs past byte 1023 and is cut there.
    const std::string head = "LOSS x 7 abc ";
    std::string datagram = head + std::string(2000, 't');
    const LossProbe p = parse(datagram);
    // With the 13-byte head, the echo keeps only the kMaxBytes minus 13 characters that fall
    // inside the read limit.
    EXPECT_EQ(p.echo.size(), LossProbe::kMaxBytes - head.size());

    // A GUID placed after byte 1023 is never seen.
    std::string padded = "LOSS" + std::string(1019, 'p') + " abc";
    const LossProbe q = parse(padded);
    EXPECT_EQ(q.tokens, 1u);
    EXPECT_TRUE(q.guid.empty());
}

TEST(LossProbeTest, ReplyCarriesSequenceEchoAndCounts)
{
    PacketLossResult counts;
    counts.received = 12;
    counts.highestSequence = 511;
    counts.duplicates = 3;
    // The reply is "RECV", then the sequence, the echo and then received, highestSequence and
    // duplicates in brackets, ended by a line feed. An unparsed sequence stays -1, and default
    // counts are all zero.
    EXPECT_EQ(parse("LOSS x 7 abc tag").reply(counts), "RECV 7 tag [12 511 3]\n");
    EXPECT_EQ(parse("LOSS x seven abc tag").reply(PacketLossResult()), "RECV -1 tag [0 0 0]\n");
}

} // namespace
