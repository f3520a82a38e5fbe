#pragma once

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

// A fixed number of turns to send, handed out first come, first served.
// Senders that find every turn taken queue up; a turn given back goes
// straight to the sender that has waited longest. Waiting is bounded: a
// sender whose wait runs out, or that waits while the turns are stopped,
// goes on without a turn (it is never refused, only no longer ordered).
class SendTurns
{
public:
    explicit SendTurns(int turns);

    SendTurns(const SendTurns&) = delete;
    SendTurns& operator=(const SendTurns&) = delete;

    // Takes a turn, waiting at most `timeout` for one in arrival order.
    // True with a turn held (give it back with release()); false when the
    // wait ran out or the turns are stopped.
    bool acquire(std::chrono::milliseconds timeout);
    void release();

    // Wakes every waiting sender (each goes on without a turn) and lets later
    // ones through at once, until reopen().
    void stop();
    void reopen();

    int turns() const { return m_turns; }
    int held() const;
    int waiting() const;

private:
    struct Waiter
    {
        std::condition_variable woken;
        bool granted = false;
    };

    const int m_turns;
    mutable std::mutex m_mutex;
    int m_free;
    bool m_stopped = false;
    std::list<Waiter*> m_queue;
};

// One turn for as long as it lives (if one was had within the wait).
class SendTurn
{
public:
    SendTurn(SendTurns& turns, std::chrono::milliseconds timeout) : m_turns(turns), m_held(turns.acquire(timeout)) {}
    ~SendTurn()
    {
        if (m_held)
            m_turns.release();
    }
    SendTurn(const SendTurn&) = delete;
    SendTurn& operator=(const SendTurn&) = delete;

    bool held() const { return m_held; }

private:
    SendTurns& m_turns;
    const bool m_held;
};
