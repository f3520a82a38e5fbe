/*
 * Keeps two FIFO queues, and take() empties the ahead queue before it serves the others; the class
 * holds no lock of its own.
 */
#include "netext/loop/WaitingTasks.h"

#include <utility>

void WaitingTasks::push(std::function<void()> task, bool ahead)
{
    (ahead ? m_ahead : m_others).push_back(std::move(task));
}

std::function<void()> WaitingTasks::take()
{
    std::deque<std::function<void()>>& from = m_ahead.empty() ? m_others : m_ahead;
    if (from.empty())
        return nullptr;
    std::function<void()> task = std::move(from.front());
    from.pop_front();
    return task;
}
