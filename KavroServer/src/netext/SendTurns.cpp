/*
 * Hands out a bounded number of send turns under one mutex: acquire() takes a free turn only when
 * no one queues, else parks a Waiter on its own stack in a first-in list; release() hands a turn
 * straight to the oldest waiter instead of freeing it.
 */
#include "netext/SendTurns.h"

#include <algorithm>

SendTurns::SendTurns(int turns) : m_turns(std::max(turns, 1)), m_free(m_turns) {}

bool SendTurns::acquire(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stopped)
        return false;
    // A free turn goes only with an empty queue, so a newcomer never passes those already waiting.
    if (m_free > 0 && m_queue.empty())
    {
        --m_free;
        return true;
    }
    Waiter waiter;
    const auto place = m_queue.insert(m_queue.end(), &waiter);
    waiter.woken.wait_for(lock, timeout, [&] { return waiter.granted || m_stopped; });
    if (waiter.granted)
        return true;
    // The Waiter lives in this frame, so it must leave the queue before returning.
    m_queue.erase(place);
    return false;
}

void SendTurns::release()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_queue.empty())
    {
        ++m_free;
        return;
    }
    // Handed over under the lock: the waiter cannot time out in between.
    Waiter* next = m_queue.front();
    m_queue.pop_front();
    next->granted = true;
    next->woken.notify_one();
}

void SendTurns::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    for (Waiter* waiter : m_queue)
        waiter->woken.notify_one();
}

void SendTurns::reopen()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = false;
}

int SendTurns::held() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_turns - m_free;
}

int SendTurns::waiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_queue.size());
}
