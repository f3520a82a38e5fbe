#pragma once

// Work a fuzz target does once, before its first input and after the process
// has taken its crypto and SSL hold: make a namespace-scope FuzzSetUp with it.
// libFuzzer's main runs the registered functions in the order they were made.
class FuzzSetUp
{
public:
    explicit FuzzSetUp(void (*setUp)());
};
