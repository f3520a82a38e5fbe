#pragma once

#include <cstddef>

// jemalloc's control interface (mallctl(3)); a null pointer when the program
// runs on another allocator (the sanitizer builds), so callers check it first.
extern "C" int mallctl(const char* name, void* oldValue, std::size_t* oldLength, void* newValue,
                       std::size_t newLength) __attribute__((weak));
