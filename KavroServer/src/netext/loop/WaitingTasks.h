#pragma once

#include <cstddef>
#include <deque>
#include <functional>

// The tasks of the worker threads that wait for a thread to be made for
// them, in the order they get one: those pushed ahead first, then the
// others, each kind in the order it came. A task goes ahead when its thread
// can act at once (a connection whose request has arrived whole), while the
// others may first wait for their peers: so a newcomer's short request is
// not served behind the threads that a burst of half-sent requests needs.
class WaitingTasks
{
public:
    void push(std::function<void()> task, bool ahead);
    // The next task to get a thread; none when empty.
    std::function<void()> take();

    std::size_t size() const { return m_ahead.size() + m_others.size(); }
    bool empty() const { return size() == 0; }

private:
    std::deque<std::function<void()>> m_ahead;
    std::deque<std::function<void()>> m_others;
};
