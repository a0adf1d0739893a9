#include "LinkLock.h"

#include <chrono>
#include <thread>

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD
 #include <cerrno>
 #include <ctime>
#endif

#if defined (__SANITIZE_THREAD__)
 #define QX_THREAD_SANITIZER 1
#elif defined (__has_feature)
 #if __has_feature (thread_sanitizer)
  #define QX_THREAD_SANITIZER 1
 #endif
#endif

namespace
{
    template <typename Lock>
    bool tryAsleep (const Lock& lock, double milliseconds)
    {
        const auto giveUpAt = juce::Time::getMillisecondCounterHiRes() + milliseconds;

        while (! lock.tryEnter())
        {
            if (juce::Time::getMillisecondCounterHiRes() > giveUpAt)
                return false;

           #if JUCE_WINDOWS
            // A sleep there lasts a tick of the system's clock, far past a deadline of a millisecond: the core is given
            // up to the holder instead.
            std::this_thread::yield();
           #else
            // Asleep rather than spinning: the holder may be waiting for this very core.
            std::this_thread::sleep_for (std::chrono::microseconds (20));
           #endif
        }

        return true;
    }

   #if JUCE_LINUX || JUCE_BSD
    timespec deadlineOn (clockid_t clock, double milliseconds)
    {
        timespec deadline {};
        clock_gettime (clock, &deadline);
        const auto nanoseconds = deadline.tv_nsec + (long) (milliseconds * 1.0e6);
        deadline.tv_sec += nanoseconds / 1000000000L;
        deadline.tv_nsec = nanoseconds % 1000000000L;
        return deadline;
    }
   #endif
}

#if JUCE_LINUX || JUCE_MAC || JUCE_BSD

LinkLock::LinkLock()
{
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init (&attributes);
    pthread_mutexattr_settype (&attributes, PTHREAD_MUTEX_RECURSIVE);

    // A system that refuses priority inheritance still gets a lock, an ordinary one.
    if (pthread_mutexattr_setprotocol (&attributes, PTHREAD_PRIO_INHERIT) != 0
        || pthread_mutex_init (&mutex, &attributes) != 0)
    {
        pthread_mutexattr_setprotocol (&attributes, PTHREAD_PRIO_NONE);
        pthread_mutex_init (&mutex, &attributes);
    }

    pthread_mutexattr_destroy (&attributes);
}

LinkLock::~LinkLock()                    { pthread_mutex_destroy (&mutex); }
void LinkLock::enter() const noexcept    { pthread_mutex_lock (&mutex); taken(); }

void LinkLock::exit() const noexcept
{
    if (--depth == 0)
        owner = nullptr;

    pthread_mutex_unlock (&mutex);
}

bool LinkLock::tryEnter() const noexcept
{
    if (pthread_mutex_trylock (&mutex) != 0)
        return false;

    taken();
    return true;
}

bool LinkLock::tryEnterFor (double milliseconds) const noexcept
{
    if (tryEnter())
        return true;

   #if JUCE_LINUX || JUCE_BSD
    // Waiting inside the lock is what lends the holder this thread's priority.
    #if JUCE_LINUX && ! defined (QX_THREAD_SANITIZER) && defined (__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 30)
    // On the clock that never jumps, where the C library and the kernel can; EINVAL says they cannot.
    const auto steady = deadlineOn (CLOCK_MONOTONIC, milliseconds);
    const auto result = pthread_mutex_clocklock (&mutex, CLOCK_MONOTONIC, &steady);

    if (result != EINVAL)
    {
        if (result == 0)
            taken();

        return result == 0;
    }
    #endif

    const auto deadline = deadlineOn (CLOCK_REALTIME, milliseconds);

    if (pthread_mutex_timedlock (&mutex, &deadline) != 0)
        return false;

    taken();
    return true;
   #else
    return tryAsleep (*this, milliseconds);
   #endif
}

#else

LinkLock::LinkLock() = default;
LinkLock::~LinkLock() = default;
void LinkLock::enter() const noexcept    { section.enter(); taken(); }

void LinkLock::exit() const noexcept
{
    if (--depth == 0)
        owner = nullptr;

    section.exit();
}

bool LinkLock::tryEnter() const noexcept
{
    if (! section.tryEnter())
        return false;

    taken();
    return true;
}

bool LinkLock::tryEnterFor (double milliseconds) const noexcept { return tryAsleep (*this, milliseconds); }

#endif

void LinkLock::taken() const noexcept
{
    if (depth++ == 0)
        owner = juce::Thread::getCurrentThreadId();
}

int LinkLock::holdsOfCurrentThread() const noexcept
{
    // Only the owner writes the depth, so the owner alone may read it.
    return owner.load() == juce::Thread::getCurrentThreadId() ? depth : 0;
}

LinkLock::ScopedRelease::ScopedRelease (const LinkLock& lockToRelease) noexcept
    : lock (lockToRelease), holds (lockToRelease.holdsOfCurrentThread())
{
    for (int i = 0; i < holds; ++i)
        lock.exit();
}

LinkLock::ScopedRelease::~ScopedRelease()
{
    for (int i = 0; i < holds; ++i)
        lock.enter();
}
