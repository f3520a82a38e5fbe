#pragma once

namespace Kavro {

// A started thread.
class IThread {
public:
    virtual ~IThread() = default;
    // Waits for the thread and returns its function's result; null when the thread was
    // not started, was already joined, or the wait failed.
    virtual void* join() = 0;
    // True while the thread was started and has been neither joined nor detached.
    virtual bool isJoinable() const = 0;
};

}  // namespace Kavro
