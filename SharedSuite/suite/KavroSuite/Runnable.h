#pragma once

namespace Kavro {

// Work to run on a thread made by IThreadFactory::createThread(runnable).
class Runnable {
public:
    virtual void run() = 0;
    virtual ~Runnable() = default;
};

}  // namespace Kavro
