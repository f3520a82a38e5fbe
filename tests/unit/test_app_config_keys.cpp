// The configuration check's table of known keys against the "KavroServer." keys
// the server's sources read: a key read but missing from the table would be
// warned about as unknown (and its value never type-checked); a table entry
// no source reads would hide a misspelt or retired key. The sources are read
// at test time from KAVRO_SERVER_SOURCE_DIR.
#include "app/ConfigurationCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef KAVRO_SERVER_SOURCE_DIR
#error "KAVRO_SERVER_SOURCE_DIR must name the server's source directory"
#endif

namespace
{
const std::string kPrefix = "KavroServer.";

// The file that holds the table itself: its literals are what is checked.
const char* const kTableFile = "app/ConfigurationCheck.cpp";

// Literals that begin like a key but are none.
const std::map<std::string, std::string> kNotKeys = {
    {"KavroServer.admission", "the name of the admission log's logger"},
};

// Keys put together from a prefix literal at run time, by prefix: the scan sees
// only the prefix, so the keys built from it are listed here. None today; a
// prefix literal that is not listed fails the test.
const std::map<std::string, std::vector<std::string>> kComposedKeys = {};

struct Literal
{
    std::string text; // as written between the quotes, escapes unchanged
    std::string where; // file:line
};

// The string literals of a C++ source outside its comments. A quote inside a
// string or character literal starts nothing; a ' right after a letter or digit
// is a digit separator. Raw string literals are not understood (none are used).
std::vector<Literal> stringLiterals(const std::string& source, const std::string& file)
{
    std::vector<Literal> found;
    const std::size_t n = source.size();
    std::size_t i = 0;
    int line = 1;
    const auto skipTo = [&](std::size_t end) {
        end = std::min(end, n);
        line += static_cast<int>(std::count(source.begin() + i, source.begin() + end, '\n'));
        i = end;
    };
    while (i < n)
    {
        const char c = source[i];
        const char next = i + 1 < n ? source[i + 1] : '\0';
        if (c == '/' && next == '/')
            skipTo(source.find('\n', i));
        else if (c == '/' && next == '*')
        {
            const std::size_t end = source.find("*/", i + 2);
            skipTo(end == std::string::npos ? n : end + 2);
        }
        else if (c == '"' || (c == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(source[i - 1])))))
        {
            Literal literal{std::string(), file + ":" + std::to_string(line)};
            ++i;
            while (i < n && source[i] != c && source[i] != '\n')
            {
                if (source[i] == '\\' && i + 1 < n)
                    literal.text += source[i++];
                literal.text += source[i++];
            }
            ++i;
            if (c == '"')
                found.push_back(literal);
        }
        else
            skipTo(i + 1);
    }
    return found;
}

bool isKeyCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// "KavroServer.a.b": the prefix and dot-separated names, none empty.
bool isWholeKey(const std::string& text)
{
    if (text.compare(0, kPrefix.size(), kPrefix) != 0 || text.size() == kPrefix.size() || text.back() == '.')
        return false;
    for (std::size_t i = kPrefix.size(); i < text.size(); ++i)
    {
        if (!isKeyCharacter(text[i]) && !(text[i] == '.' && text[i - 1] != '.'))
            return false;
    }
    return true;
}

// "KavroServer." or "KavroServer.a.": what a key is built from.
bool isKeyPrefix(const std::string& text)
{
    return text.back() == '.' && (text == kPrefix || isWholeKey(text.substr(0, text.size() - 1)));
}

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct SourceKeys
{
    std::map<std::string, std::string> read; // key -> first place it is written
    std::set<std::string> notKeysSeen;
    std::set<std::string> prefixesSeen;
    std::vector<std::string> unlistedPrefixes; // "literal at file:line"
    int files = 0;
};

SourceKeys scanServerSources()
{
    SourceKeys keys;
    const std::filesystem::path root(KAVRO_SERVER_SOURCE_DIR);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
    {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h"))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& path : files)
    {
        const std::string relative = path.lexically_relative(root).generic_string();
        if (relative == kTableFile)
            continue;
        ++keys.files;
        for (const Literal& literal : stringLiterals(readFile(path), relative))
        {
            if (literal.text.compare(0, kPrefix.size(), kPrefix) != 0)
                continue;
            if (kNotKeys.count(literal.text))
                keys.notKeysSeen.insert(literal.text);
            else if (isWholeKey(literal.text))
                keys.read.emplace(literal.text, literal.where);
            else if (isKeyPrefix(literal.text))
            {
                const auto composed = kComposedKeys.find(literal.text);
                if (composed == kComposedKeys.end())
                {
                    keys.unlistedPrefixes.push_back("\"" + literal.text + "\" at " + literal.where);
                    continue;
                }
                keys.prefixesSeen.insert(literal.text);
                for (const auto& key : composed->second)
                    keys.read.emplace(key, literal.where);
            }
            // Anything else is text about a key (a log message), not a key.
        }
    }
    return keys;
}
} // namespace

TEST(ConfigurationKeys, LiteralsOutsideCommentsAreFound)
{
    const std::string source = "// \"KavroServer.inComment\"\n"
                               "/* \"KavroServer.inBlock\"\n */ const char q = '\"'; int n = 1'000;\n"
                               "f(\"KavroServer.a.b\", \"say \\\"KavroServer.x\\\"\"); // \"KavroServer.c\"\n"
                               "g(\"KavroServer.ssl.\" + name);\n";
    std::vector<std::string> texts;
    std::vector<std::string> places;
    for (const Literal& literal : stringLiterals(source, "f.cpp"))
    {
        texts.push_back(literal.text);
        places.push_back(literal.where);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"KavroServer.a.b", "say \\\"KavroServer.x\\\"", "KavroServer.ssl."}));
    EXPECT_EQ(places, (std::vector<std::string>{"f.cpp:4", "f.cpp:4", "f.cpp:5"}));

    EXPECT_TRUE(isWholeKey("KavroServer.ipTracking.maxConnPerIp"));
    for (const char* text : {"KavroServer.", "KavroServer.a.", "KavroServer.a..b", "KavroServer.a b", "KavroServer.a %s"})
        EXPECT_FALSE(isWholeKey(text)) << text;
    EXPECT_TRUE(isKeyPrefix("KavroServer."));
    EXPECT_TRUE(isKeyPrefix("KavroServer.ssl."));
    EXPECT_FALSE(isKeyPrefix("KavroServer.a is not valid."));
}

TEST(ConfigurationKeys, TableMatchesTheKeysTheSourcesRead)
{
    const SourceKeys keys = scanServerSources();
    ASSERT_GT(keys.files, 50) << "no sources under " << KAVRO_SERVER_SOURCE_DIR;

    // Write a key out whole where it is read, or list its prefix in kComposedKeys.
    EXPECT_TRUE(keys.unlistedPrefixes.empty()) << "key prefixes with no listed keys: "
                                               << ::testing::PrintToString(keys.unlistedPrefixes);

    const std::vector<std::string> tableKeys = knownConfigurationKeys();
    const std::set<std::string> table(tableKeys.begin(), tableKeys.end());
    EXPECT_EQ(table.size(), tableKeys.size()) << "a key is in the table twice";
    for (const auto& key : keys.read)
        EXPECT_TRUE(table.count(key.first)) << key.first << " (read at " << key.second << ") is not in the table";
    for (const auto& key : table)
        EXPECT_TRUE(keys.read.count(key)) << key << " is in the table but no source reads it";

    // The lists above stay true: each entry is still written somewhere.
    for (const auto& notKey : kNotKeys)
        EXPECT_TRUE(keys.notKeysSeen.count(notKey.first)) << notKey.first << " (" << notKey.second << ") is gone";
    for (const auto& composed : kComposedKeys)
        EXPECT_TRUE(keys.prefixesSeen.count(composed.first)) << composed.first << " is gone";
}
