#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
 #include <pthread.h>
#endif

/**
    A re-entrant lock with priority inheritance, as juce::CriticalSection is on this system, which can also be waited
    for a limited time.

    A reply's thread (the MIDI reader, at a real-time priority where the system grants one) takes the link to send the
    next request at once, but must never wait for it without end. Trying again and again, asleep in between, lends
    the holder nothing: when other busy threads put the holder aside, the reply waits for a whole time slice. Waiting
    inside the lock, with a deadline, runs the holder at the waiter's priority until it lets go, so the wait is only
    the rest of its short hold.

    It has enter(), exit() and tryEnter() as juce::CriticalSection has, so juce::GenericScopedLock takes it.

    It knows how often the calling thread holds it, so that a thread can let go of it entirely for a moment
    (ScopedRelease) however deeply its callers took it.
*/
class LinkLock
{
public:
    LinkLock();
    ~LinkLock();

    void enter() const noexcept;
    void exit() const noexcept;
    bool tryEnter() const noexcept;

    /** Takes the lock if it can be had within the given time; otherwise returns false. */
    bool tryEnterFor (double milliseconds) const noexcept;

    /** How many holds the calling thread has on the lock: 0 when it holds none. */
    int holdsOfCurrentThread() const noexcept;

    using ScopedLockType = juce::GenericScopedLock<LinkLock>;

    /**
        Lets go of every hold the calling thread has on the lock while it lives, and takes them all back when it goes;
        does nothing for a thread that holds none.
    */
    class ScopedRelease
    {
    public:
        explicit ScopedRelease (const LinkLock& lockToRelease) noexcept;
        ~ScopedRelease();

    private:
        const LinkLock& lock;
        const int holds;

        JUCE_DECLARE_NON_COPYABLE (ScopedRelease)
    };

private:
    void taken() const noexcept;

    // Changed only by the thread that holds the lock, with it held.
    mutable std::atomic<juce::Thread::ThreadID> owner { nullptr };
    mutable int depth = 0;

   #if JUCE_LINUX || JUCE_MAC || JUCE_BSD
    mutable pthread_mutex_t mutex;
   #else
    juce::CriticalSection section;
   #endif

    JUCE_DECLARE_NON_COPYABLE (LinkLock)
};
