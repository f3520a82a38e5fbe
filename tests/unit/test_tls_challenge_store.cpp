// The challenge store: token validity, lifetime, size bound, the service's
// token apart from the ACME values, and the bounded value read.
#include "tls/ChallengeStore.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace
{
// clock() captures this, so the ManualClock must outlive any store that uses it. Timestamps count
// microseconds, so advanceMs multiplies by 1000.
struct ManualClock
{
    Poco::Timestamp now;
    ChallengeStore::Clock clock()
    {
        return [this] { return now; };
    }
    void advanceMs(Poco::Timestamp::TimeDiff ms) { now += ms * 1000; }
};
} // namespace

TEST(ChallengeStore, AcmeTokenForm)
{
    // Valid tokens are 1 to 128 characters of letters, digits, "-" and "_". The reserved key is
    // refused as well.
    const std::pair<std::string, bool> cases[] = {
        {"abc", true},
        {"A-z_09", true},
        {std::string(128, 'x'), true},
        {std::string(129, 'x'), false},
        {"", false},
        {"a/b", false},
        {"a.b", false},
        {"a b", false},
        {"%41", false},
        {"a\nb", false},
        {"KAVRO_AUTH_CHALLENGE", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(ChallengeStore::isValidAcmeToken(c.first), c.second);
        // A fresh store per case checks that adding and reading agree with isValidAcmeToken.
        ChallengeStore store;
        EXPECT_EQ(store.addAcme(c.first, "v") == ChallengeStore::AddResult::Stored, c.second);
        EXPECT_EQ(static_cast<bool>(store.getAcme(c.first)), c.second);
    }
}

// An entry lives while its age is below 300000 ms. The token set at 0 is gone at 300000. "a",
// replaced at 299999, lives until 599999 and is gone there.
TEST(ChallengeStore, EntriesExpireAfterFiveMinutesAndReplacingRestartsTheLifetime)
{
    ManualClock time;
    ChallengeStore store(time.clock());
    ASSERT_EQ(store.addAcme("a", "one"), ChallengeStore::AddResult::Stored);
    store.setToken("tok");
    time.advanceMs(299999);
    ASSERT_TRUE(store.getAcme("a"));
    EXPECT_EQ(*store.getAcme("a"), "one");
    EXPECT_EQ(*store.getToken(), "tok");
    ASSERT_EQ(store.addAcme("a", "two"), ChallengeStore::AddResult::Stored);
    time.advanceMs(1);
    EXPECT_FALSE(store.getToken());
    ASSERT_TRUE(store.getAcme("a"));
    EXPECT_EQ(*store.getAcme("a"), "two");
    time.advanceMs(299999);
    EXPECT_FALSE(store.getAcme("a"));
}

TEST(ChallengeStore, TokenAndAcmeValuesLiveApart)
{
    ChallengeStore store;
    store.setToken("service-token");
    // The reserved key is refused on the ACME side and the token untouched.
    EXPECT_EQ(store.addAcme("KAVRO_AUTH_CHALLENGE", "forged"), ChallengeStore::AddResult::InvalidToken);
    EXPECT_FALSE(store.getAcme("KAVRO_AUTH_CHALLENGE"));
    store.removeAcme("KAVRO_AUTH_CHALLENGE");
    ASSERT_TRUE(store.getToken());
    EXPECT_EQ(*store.getToken(), "service-token");

    ASSERT_EQ(store.addAcme("t1", "v1"), ChallengeStore::AddResult::Stored);
    store.removeToken();
    EXPECT_FALSE(store.getToken());
    EXPECT_TRUE(store.getAcme("t1"));
    store.setToken("again");
    // clear removes both the token and every ACME value.
    store.clear();
    EXPECT_FALSE(store.getToken());
    EXPECT_FALSE(store.getAcme("t1"));
}

TEST(ChallengeStore, HoldsAtMostOneHundredLiveEntries)
{
    ManualClock time;
    ChallengeStore store(time.clock());
    // kMaxAcmeEntries entries fill the store. Replacing a held key still works while the store is
    // full. Removing one key frees exactly one slot.
    for (std::size_t i = 0; i < ChallengeStore::kMaxAcmeEntries; ++i)
        ASSERT_EQ(store.addAcme("t" + std::to_string(i), "v"), ChallengeStore::AddResult::Stored) << i;
    EXPECT_EQ(store.addAcme("one-more", "v"), ChallengeStore::AddResult::Full);
    EXPECT_FALSE(store.getAcme("one-more"));
    // Replacing a held entry is no new entry.
    EXPECT_EQ(store.addAcme("t5", "w"), ChallengeStore::AddResult::Stored);
    EXPECT_EQ(*store.getAcme("t5"), "w");
    store.removeAcme("t7");
    EXPECT_EQ(store.addAcme("one-more", "v"), ChallengeStore::AddResult::Stored);
    EXPECT_EQ(store.addAcme("two-more", "v"), ChallengeStore::AddResult::Full);
    // Expired entries make room.
    time.advanceMs(ChallengeStore::kLifetimeMs);
    EXPECT_EQ(store.addAcme("two-more", "v"), ChallengeStore::AddResult::Stored);
}

TEST(ChallengeStore, ValueIsTheFirstWordOfABoundedRead)
{
    const std::string longWord(600, 'a');
    // readValue skips leading whitespace and returns the first word, reading at most
    // kMaxValueBytes. With 510 spaces before "abcdef", only "ab" falls inside the 512-byte read.
    // 600 letters give 512.
    const std::pair<std::string, std::string> cases[] = {
        {"value", "value"},
        {" \t\r\nvalue more words\n", "value"},
        {"value\r\n", "value"},
        {"", ""},
        {"   ", ""},
        {longWord, std::string(512, 'a')},
        {std::string(510, ' ') + "abcdef", "ab"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first.substr(0, 20));
        std::istringstream body(c.first);
        EXPECT_EQ(ChallengeStore::readValue(body), c.second);
        // Nothing past the bound is read.
        if (c.first.size() > ChallengeStore::kMaxValueBytes)
        {
            // The stream position sits exactly at the bound, which shows that no byte past it was
            // read.
            EXPECT_EQ(body.tellg(), std::streampos(ChallengeStore::kMaxValueBytes));
        }
    }
}
