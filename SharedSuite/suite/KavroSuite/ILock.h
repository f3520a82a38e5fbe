#pragma once

namespace Kavro {

// A lock; true means the call succeeded.
class ILock {
public:
    virtual ~ILock() = default;
    virtual bool lock() = 0;
    virtual bool unlock() = 0;
    virtual bool trylock() = 0;
};

}  // namespace Kavro
