#pragma once

#include <juce_core/juce_core.h>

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

    using ScopedLockType = juce::GenericScopedLock<LinkLock>;

private:
   #if JUCE_LINUX || JUCE_MAC || JUCE_BSD
    mutable pthread_mutex_t mutex;
   #else
    juce::CriticalSection section;
   #endif

    JUCE_DECLARE_NON_COPYABLE (LinkLock)
};
