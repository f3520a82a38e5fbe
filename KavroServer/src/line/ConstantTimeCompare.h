#pragma once

#include <string>

// Compares two secrets without letting the time taken depend on where they
// differ or on their lengths: both are hashed (SHA-256) and the digests are
// compared in constant time.
bool constantTimeEquals(const std::string& a, const std::string& b);
