#pragma once

// Work a fuzz target does once, before its first input and after the process
// has taken its crypto and SSL hold: make a namespace-scope FuzzSetUp with it.
// libFuzzer's main runs the registered functions in the order they were made.
class FuzzSetUp
{
public:
    explicit FuzzSetUp(void (*setUp)());
    FuzzSetUp(const FuzzSetUp&) = delete;
    FuzzSetUp& operator=(const FuzzSetUp&) = delete;

    // Aborts unless the set-up ran before the first input. Set-up left to
    // the first input (a target linked without this file's initializer, or
    // one whose own initializer replaced it) counts against that input's
    // time and is reported as a time-out of an input that is harmless.
    void requireDone() const;

private:
    friend int runFuzzSetUps();

    void (*m_setUp)();
    bool m_done = false;
};
