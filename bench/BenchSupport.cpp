/*
 * Linux helpers for the benchmark binaries: JUCE set up on the calling thread, a monotonic
 * nanosecond clock, this process's thread ids taken from /proc, and a real-time scheduling switch.
 * pumpUntil runs the message loop until a condition holds or a deadline passes, and spreadOf
 * reduces durations to a count, median, 99th percentile and maximum.
 */
#include "BenchSupport.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <sched.h>

namespace bench
{
    JuceSession::JuceSession()
    {
        // Alert boxes and windows work without the application object this way.
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
        juce::initialiseJuce_GUI();
        // The calling thread becomes the message thread, so runDispatchLoopUntil in pumpUntil can
        // be called from it.
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    }

    JuceSession::~JuceSession()
    {
        juce::shutdownJuce_GUI();
    }

    std::int64_t nowNs() noexcept
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    std::vector<int> threadIds()
    {
        std::vector<int> ids;

        // Each directory under /proc/self/task is named by a thread id.
        for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
            ids.push_back (task.getFileName().getIntValue());

        return ids;
    }

    bool makeThreadRealtime (int threadId)
    {
        const sched_param param { sched_get_priority_min (SCHED_RR) };
        return sched_setscheduler (threadId, SCHED_RR, &param) == 0;
    }

    // The condition is tested before the deadline, so a condition already true returns true even
    // past the deadline. A wait can overrun the deadline by up to one slice.
    bool pumpUntil (const std::function<bool()>& condition, std::int64_t deadlineNs, int sliceMs)
    {
        while (! condition())
        {
            if (nowNs() > deadlineNs)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (sliceMs);
        }

        return true;
    }

    Spread spreadOf (std::vector<double> values)
    {
        Spread s;

        if (values.empty())
            return s;

        std::sort (values.begin(), values.end());

        // Nearest rank: the value that this share of the samples does not exceed.
        const auto rank = [&values] (double share)
        {
            // With 10 samples, 0.5 gives index 5, that is element 4, the fifth smallest; 0.99
            // gives ceil(9.9) = 10, element 9, the maximum. With 1 sample both give element 0.
            const auto index = (std::size_t) std::ceil (share * (double) values.size());
            return values[juce::jlimit ((std::size_t) 0, values.size() - 1, index == 0 ? 0 : index - 1)];
        };

        s.count = values.size();
        s.median = rank (0.5);
        s.p99 = rank (0.99);
        s.max = values.back();
        return s;
    }
}
