#pragma once

namespace Kavro {

// A counting semaphore.
class ISemaphore {
public:
    virtual ~ISemaphore() = default;
    virtual void wait() = 0;
    virtual void signal() = 0;
    virtual int value() = 0;
};

}  // namespace Kavro
