#pragma once

#include <string_view>

// How every reader of a request head tells a field by its name: compared
// without regard to letter case, and without the blanks around it that the
// worker's parser trims (a space, a tab, a vertical tab, a form feed, a CR
// or an LF). "Content-Length " is Content-Length here: a reader that takes
// the name more strictly must not see less of the framing than another.
bool fieldNameIs(std::string_view name, std::string_view lowerCaseName);

// True when the name is one of the fields that frame a request body
// (Content-Length, Transfer-Encoding), read as fieldNameIs() reads it.
bool isBodyFramingFieldName(std::string_view name);

// Whether a request asks for its connection to stay open after the answer,
// from its version (HTTP/1.0 or later) and the options of its Connection
// fields (the values of all of them joined by commas; empty without any):
// a "close" option anywhere in the list closes; otherwise HTTP/1.1 keeps
// the connection and HTTP/1.0 keeps it only with a "keep-alive" option.
// Options are compared without regard to letter case, the blanks around
// them trimmed.
bool asksKeepAlive(bool http10, std::string_view connectionOptions);
