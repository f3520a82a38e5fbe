#pragma once

#include <chrono>

// Looked at while a receive waits for its bytes (see
// HeadBoundSocketImpl::watchReceives()): a deadline that must hold while a
// client's next command arrives, such as the send deadline of the body
// before it.
class ReceiveWatch
{
public:
    virtual ~ReceiveWatch() = default;

    // How often a waiting receive looks.
    virtual std::chrono::milliseconds interval() const = 0;
    // Throws to end the receive (the framework's exceptions); false once
    // there is nothing more to watch, and the receives wait as before.
    virtual bool look() = 0;
};
