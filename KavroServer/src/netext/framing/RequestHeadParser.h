#pragma once

#include <Poco/Net/HTTPRequest.h>

#include <cstddef>
#include <streambuf>
#include <string_view>

// The bounds of a request head: past any of them the head is refused.
namespace RequestHeadLimits
{
constexpr std::size_t METHOD = 32;     // bytes of the method
constexpr std::size_t TARGET = 16384;  // bytes of the request target
constexpr std::size_t VERSION = 8;     // bytes of the version
constexpr std::size_t NAME = 256;      // bytes of a field name
constexpr std::size_t VALUE = 8192;    // bytes of a field value, from its first byte that is no blank
constexpr std::size_t FIELDS = 100;    // fields of a head
} // namespace RequestHeadLimits

// A field's value as every reader of a request head takes it, from the
// bytes after its colon: without the blanks around it (space, tab, vertical
// tab, form feed) and its line end. Nothing in it is decoded: an encoded
// word such as "=?utf-8?q?close?=" is not HTTP, and is the value as sent.
std::string_view fieldValueOf(std::string_view text);

// Reads one request head from in up to and including its empty line into
// request (a request that holds no field yet): the method, target and
// version of the request line, and each field line's name as sent and its
// value as fieldValueOf() takes it, in the order sent. No byte of a value
// is decoded or changed.
//
// The request line: blanks (space, tab, CR, LF, vertical tab, form feed)
// before it are skipped; method, target and version are split at runs of
// blanks, and whatever follows the version up to the line's LF is not
// read. A field line: the name runs up to the first colon and is taken as
// it is (blanks included); a line that ends before a colon is skipped; a
// line that begins with a blank is not unfolded into the field before, it
// is a line of its own. The head ends at a line that begins with CR or LF.
// These reads are the grammar the line rules (HeadLines, which the
// caller's stream applies) narrow further: a head with a folded line, a
// line without a colon or a line end other than CR LF is refused there.
//
// Throws Poco::Net::NoMessageException when in ends before the head's first
// byte, and Poco::Net::MessageException when the head breaks a limit (see
// RequestHeadLimits: a method, target or version not followed by a blank
// within its bound, a name not ended by its colon within its bound, a value
// not ended by its line end within its bound, a field past the last one
// allowed), when in ends before the version, or when a value's CR is not
// followed by LF. What in's reads throw passes through.
void parseRequestHead(std::streambuf& in, Poco::Net::HTTPRequest& request);
