#pragma once

#include <string>

// Client text made safe for a log record: every byte outside printable ASCII
// (0x20..0x7E) is written as "<0x", two lowercase hex digits and ">".
std::string escapeForLog(const std::string& text);
