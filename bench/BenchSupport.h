#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace bench
{
    /** JUCE started for a binary without an application object, on the calling thread. */
    class JuceSession
    {
    public:
        JuceSession();
        ~JuceSession();

        JUCE_DECLARE_NON_COPYABLE (JuceSession)
    };

    /** Runs the message loop in slices of that many milliseconds until the condition holds; false once the deadline passed. */
    bool pumpUntil (const std::function<bool()>& condition, std::int64_t deadlineNs, int sliceMs);

    /** Monotonic clock in nanoseconds; the same clock as CLOCK_MONOTONIC, so other processes can compare. */
    std::int64_t nowNs() noexcept;

    /** The identifiers of this process's threads. */
    std::vector<int> threadIds();

    /**
        Puts one of this process's threads under the real-time scheduler (SCHED_RR, lowest priority),
        so that it runs when due even while every core is busy. False where that is not permitted.
    */
    bool makeThreadRealtime (int threadId);

    /** Summary of a set of durations in microseconds. */
    struct Spread
    {
        std::size_t count = 0;
        double median = 0.0, p99 = 0.0, max = 0.0;
    };

    Spread spreadOf (std::vector<double> values);
}
